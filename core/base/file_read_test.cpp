#include "core/base/file_read.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(FileRead, ReadsUpToTheCapAndRefusesOneByteMore) {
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
    for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "file", bytes);
    auto read = model::read_file_up_to(dir / "file", c.cap);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), c.whole) << c.size << " bytes, cap " << c.cap;
    if (c.whole) {
      EXPECT_EQ(**read, bytes);
    }
  }
  EXPECT_EQ(model::read_whole_file(dir / "file"), bytes);
}

TEST(FileRead, FilesWithoutASizeAreReadToTheirEnd) {
  // The kernel reports no size for its own files.
  auto status = model::read_file_up_to("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->starts_with("Name:"));
  EXPECT_EQ((*status)->back(), '\n');
  auto capped = model::read_file_up_to("/proc/self/status", 10);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->has_value());

  TempDir dir;
  EXPECT_FALSE(model::read_file_up_to(dir / "missing", 10));
}

}  // namespace
