/*
 * Exercises the file readers against real files, kernel files, a pipe, a device and symbolic links
 * in a temporary folder. A file over the cap is a success holding nothing, while a file that can't
 * be opened is an error, and the tests check the two apart.
 */
#include "core/base/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/named_pipes.h"
#include "tests/support/temp_dir.h"

namespace base {

namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(FileRead, ReadsUpToTheCapAndRefusesOneByteMore) {
  // `whole` says whether content is expected: 5 bytes under cap 5 come back, 6 bytes do not.
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool whole;
  };
  // Beyond 64 KiB the sized buffer is tested, not only the first step.
  const Case cases[] = {{0, 0, true},
                        {1, 0, false},
                        {5, 5, true},
                        {6, 5, false},
                        {5, 100, true},
                        {200'000, 200'000, true},
                        {200'001, 200'000, false},
                        {300'000, 1 << 20, true}};
  TempDir dir;
  std::string bytes;
  for (const Case& c : cases) {
    bytes.assign(c.size, 'x');
    // Letters at every 97th byte (0 gives 'a', 97 gives 't') make a shifted or misplaced chunk
    // show up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "file", bytes);
    auto read = base::read_file_up_to(dir / "file", c.cap);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), c.whole) << c.size << " bytes, cap " << c.cap;
    if (c.whole) {
      EXPECT_EQ(**read, bytes);
    }
  }
  // The file still holds the last case, 300,000 bytes, now read without a cap.
  EXPECT_EQ(base::read_whole_file(dir / "file"), bytes);
}

TEST(FileRead, FilesWithoutASizeAreReadToTheirEnd) {
  // The kernel reports no size for its own files.
  auto status = base::read_file_up_to("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->starts_with("Name:"));
  EXPECT_EQ((*status)->back(), '\n');
  // The text is longer than 10 bytes, so the cap must hold even though no size was announced.
  auto capped = base::read_file_up_to("/proc/self/status", 10);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->has_value());

  TempDir dir;
  EXPECT_FALSE(base::read_file_up_to(dir / "missing", 10));
}

TEST(FileRead, OnlyRegularFilesAreOpenedAndNoneWaitedOn) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Result<std::optional<std::string>> read;
  // Opening a pipe without a writer could block for good, so the read runs under a time limit.
  EXPECT_TRUE(
      test_support::returns_within(1s, {pipe}, [&] { read = base::read_file_up_to(pipe, 10); }));
  EXPECT_EQ(read.error(), base::kNotARegularFile);
  EXPECT_NE(base::read_file_up_to(dir.path(), 10).error().find("(os error 21)"), std::string::npos);
  EXPECT_EQ(base::read_file_up_to("/dev/zero", 10).error(), base::kNotARegularFile);

  write_file(dir / "file", "bytes");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(base::read_file_up_to(dir / "link", 10).value(), "bytes");
  EXPECT_FALSE(base::read_file_up_to(dir / "link", 10, base::Links::refuse));
  EXPECT_EQ(base::read_file_up_to(dir / "file", 10, base::Links::refuse).value(), "bytes");
  auto opened = base::open_found_file(dir / "link", base::Links::follow);
  ASSERT_TRUE(opened) << opened.error();
  // The size is that of the link's target, the five letters of "bytes", not of the link.
  EXPECT_EQ(opened->size, 5u);
  EXPECT_FALSE(base::open_found_file(dir / "link", base::Links::refuse));
  EXPECT_TRUE(base::open_found_file(dir / "file", base::Links::refuse));
}

}  // namespace

}  // namespace base
