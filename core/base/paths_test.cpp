/*
 * Checks the path functions against real folders: most tests build a tree in their own temporary
 * folder, make the calls, then compare the returned path or refusal text and, for writes, what is
 * left on disk. A result is asserted to be a success or a failure before its value or error is
 * read. Expected paths are built from the canonical root, because a resolved path is returned. The
 * component comparison at the end touches no disk.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace base {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {
// Keeps the permission bits only: st_mode also carries the file type, so a regular file's 0100600
// becomes 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}
// Counts direct children, hidden ones included, so a temporary file left beside the target would
// show. The empty braces make the end iterator.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}
}  // namespace

TEST(AtomicWrite, CreatesTheFolderChainAndEndsWithOwnerOnlyMode) {
  TempDir dir;
  // None of a, b and c exists yet, so the write has to make the whole chain.
  auto target = dir / "a/b/c/file.json";
  ASSERT_TRUE(base::atomic_write(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  // Widening the mode first shows that the second write sets 0600 itself and does not carry over
  // the mode of the file it replaces.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(base::atomic_write(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(dir / "a/b/c"), 1u) << "no temporary file may stay after success";
}

TEST(AtomicWrite, FailuresLeaveTheOldFileAndGiveTheSystemText) {
  TempDir dir;
  write_file(dir / "blocker", "a regular file");
  // A parent that is a regular file fails for root too.
  auto result = base::atomic_write(dir / "blocker/child.json", "x");
  ASSERT_FALSE(result);
  // Only the fixed part of the text is matched, since the number and the wording before it depend
  // on the system.
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();

  // A target that is a folder: the rename fails, the folder stays.
  fs::create_directories(dir / "folder/inside");
  // A file cannot be renamed over a folder; the child folder `inside` shows that nothing was
  // cleared to make room.
  result = base::atomic_write(dir / "folder", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(dir / "folder/inside"));

  // The root folder has no folder above it to hold a temporary file, so the fixed sentence comes
  // back instead of a system text.
  EXPECT_EQ(base::atomic_write("/", "x").error(), base::kNoParentFolder);
}

TEST(SafeRelative, RefusesTextsThatCouldLeaveTheRoot) {
  TempDir dir;
  // `text` is a std::string because one case holds a zero byte: built with length 3 it keeps all
  // of a, NUL, b, where a plain C string would end after the a. Refusal goes by form, not by where
  // the path would end up: "a/../b" would still lie inside the root.
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"", base::kOnlyRelativePaths},      {"a\\b", base::kOnlyRelativePaths},
      {"c:/x", base::kOnlyRelativePaths},  {std::string("a\0b", 3), base::kOnlyRelativePaths},
      {"/etc/passwd", base::kPathEscapes}, {"./a", base::kPathEscapes},
      {".", base::kPathEscapes},           {"..", base::kPathEscapes},
      {"a/../b", base::kPathEscapes},      {"a/b/..", base::kPathEscapes},
  };
  for (const auto& c : cases) {
    auto result = base::safe_relative(dir.path(), c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(SafeRelative, ResolvesOrdinaryAndNotYetExistingPaths) {
  TempDir dir;
  fs::create_directories(dir / "worlds/one");
  // The temporary folder may itself be reached through a link, so expectations start from its
  // canonical form.
  const fs::path root = fs::canonical(dir.path());
  // A "." in the middle, a doubled separator and a trailing one all drop out, while a leading "./"
  // is refused in the test above. The last case shows that components that do not exist yet are
  // accepted.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"worlds/one", "worlds/one"},
      {"worlds/./one", "worlds/one"},
      {"worlds//one/", "worlds/one"},
      {"new/deeper/file.txt", "new/deeper/file.txt"},
  };
  for (const auto& c : cases) {
    auto result = base::safe_relative(dir.path(), c.text);
    ASSERT_TRUE(result) << c.text << ": " << result.error();
    EXPECT_EQ(*result, root / c.expected) << c.text;
  }
}

TEST(SafeRelative, RefusesEverySymbolicLinkOnTheWay) {
  TempDir dir;
  fs::create_directories(dir / "root/inside");
  fs::create_directories(dir / "outside");
  // Three kinds of link: one that stays inside the root, one that leaves it, and one whose target
  // is missing, which a check that follows links would take for a path not there yet.
  fs::create_directory_symlink(dir / "root/inside", dir / "root/link-in");
  fs::create_directory_symlink(dir / "outside", dir / "root/link-out");
  fs::create_symlink(dir / "missing", dir / "root/dangling");
  // The link stands both as the last component and on the way to a further one; all are refused
  // alike, even where the target is inside.
  for (const char* text : {"link-in", "link-in/file", "link-out/file", "dangling"}) {
    auto result = base::safe_relative(dir / "root", text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), base::kNoSymlinks) << text;
  }
}

// The ban on links covers what lies below the root, not the root itself, which the caller chose.
TEST(SafeRelative, RootThatIsALinkIsResolvedFirst) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto result = base::safe_relative(dir / "alias", "sub");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fs::canonical(dir / "real") / "sub");

  // A missing root is a failure with error 2 (no such file or directory), unlike a missing
  // component below it.
  auto missing = base::safe_relative(dir / "missing-root", "a");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// A folder on the way that may not be searched hides what lies below it;
// that counts as not there yet, not as a failure. Root may search anything,
// so the check runs as an unprivileged user in a child process.
TEST(SafeRelativeDeathTest, AFolderThatMayNotBeSearchedCountsAsNotThereYet) {
  // In this style the child runs the test program anew up to the exit check, rather than only
  // forking, so it builds its own tree before it changes user.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  fs::create_directories(dir / "root/locked/below");
  // Mode 0705 on this folder and on `root` lets the unprivileged user get as far as `locked`,
  // whose 0700 then stops it.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "root",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "root/locked", fs::perms::owner_all);
  const fs::path expected = fs::canonical(dir / "root") / "locked/below/file";
  // The group is changed before the user, since a process that has given up root may no longer
  // change its group. The exit codes tell the outcomes apart: 2 when the user could not be
  // changed, 1 for a wrong answer, 0 for the expected path. _Exit runs no destructors.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        auto result = base::safe_relative(dir / "root", "locked/below/file");
        std::_Exit(result && *result == expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// "/a/bc" starts with the text "/a/b" but its second component differs, so a plain prefix
// comparison would fail here. A path lies within itself, and a parent does not lie within its
// child.
TEST(LiesWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/x/b", "/a/b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lies_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

}  // namespace base
