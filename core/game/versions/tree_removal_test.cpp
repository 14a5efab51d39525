/*
 * Builds small trees in a temporary folder, removes them through remove_tree, and checks that the
 * tree is gone while what lies beside it or behind its links stays. The last two tests look at
 * refusals, by depth and by permission.
 */
#include "core/game/versions/tree_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/game/versions/content_roots.h"
#include "tests/support/temp_dir.h"

namespace game::versions {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

TEST(TreeRemoval, RemovesEverythingAndNeverFollowsALink) {
  test_support::TempDir dir;
  write_file(dir / "outside/keep.txt", "keep");
  write_file(dir / "parent/tree/a/b/c.txt", "c");
  write_file(dir / "parent/tree/top.txt", "t");
  fs::create_directories(dir / "parent/tree/empty");
  // The walk unlinks a pipe by name; opening it for reading could block.
  ASSERT_EQ(::mkfifo((dir / "parent/tree/a/pipe").c_str(), 0600), 0);
  // Links that appeared after the checks: each goes, what it names stays.
  fs::create_directory_symlink(dir / "outside", dir / "parent/tree/a/to-folder");
  fs::create_symlink(dir / "outside/keep.txt", dir / "parent/tree/to-file");
  fs::create_symlink(dir / "nowhere", dir / "parent/tree/dangling");
  write_file(dir / "parent/sibling", "s");

  ASSERT_TRUE(game::versions::remove_tree(dir / "parent", "tree"));
  // symlink_status looks at the name itself, so a leftover dangling link would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "parent/tree")));
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "parent/sibling"), "s");

  // Nothing to remove is no failure, a missing parent included.
  EXPECT_TRUE(game::versions::remove_tree(dir / "parent", "tree"));
  EXPECT_TRUE(game::versions::remove_tree(dir / "missing", "tree"));

  // A link in the tree's own place is removed as the entry it is.
  fs::create_directory_symlink(dir / "outside", dir / "parent/linked");
  EXPECT_TRUE(game::versions::remove_tree(dir / "parent", "linked"));
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
}

TEST(TreeRemoval, StopsBelowTheLevelLimit) {
  test_support::TempDir dir;
  fs::path deep = dir / "parent/tree";
  for (int level = 0; level < 5; ++level) deep /= "d";
  write_file(deep / "f", "");
  // The tree is level 0, the five folders are 1 to 5 and the file is 6. A limit of 4 stops at the
  // fifth folder before anything is removed, so the next call, with 6, still finds the whole tree.
  EXPECT_EQ(game::versions::remove_tree(dir / "parent", "tree", 4).error(), kTreeTooLarge);
  EXPECT_TRUE(game::versions::remove_tree(dir / "parent", "tree", 6));
}

TEST(TreeRemoval, TheErrorIsTheSystemsText) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  test_support::TempDir dir;
  write_file(dir / "parent/tree/locked/f", "");
  // Without write permission the folder can be listed, but its file cannot be unlinked.
  fs::permissions(dir / "parent/tree/locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(game::versions::remove_tree(dir / "parent", "tree").error(),
            "Permission denied (os error 13)");
  // The write permission is needed again before the folder can be emptied.
  fs::permissions(dir / "parent/tree/locked", fs::perms::owner_all);
}

}  // namespace

}  // namespace game::versions
