/*
 * Exercises path display and comparison, the choice of content folder, the guarded join and the
 * tree check. The file system cases build real folders, links and a pipe in a temporary directory
 * of their own, and many compare the exact error text, which shows which of several checks refused
 * the path.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/game/versions/content_roots.h"
#include "core/game/versions/path_display.h"
#include "tests/support/temp_dir.h"

namespace game::versions {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(PathDisplay, StripsExtendedPrefixesAndReplacesBadBytes) {
  EXPECT_EQ(game::versions::display("/Users/a/Library"), "/Users/a/Library");
  EXPECT_EQ(game::versions::display("\\\\?\\C:\\Games"), "C:\\Games");
  EXPECT_EQ(game::versions::display("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  EXPECT_EQ(game::versions::display(fs::path("/tmp/a\xff"
                                             "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  // A sequence cut short after two of its three bytes becomes a single replacement character, not
  // one per byte.
  EXPECT_EQ(game::versions::display(fs::path("/x\xE2\x82")), "/x\xEF\xBF\xBD");
}

TEST(PathDisplay, SamePathFollowsLinksAndFallsBackToBytes) {
  TempDir dir;
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(game::versions::same_path(dir / "real", dir / "link"));
  EXPECT_TRUE(game::versions::same_path(dir / "real/inner", dir / "real/./inner"));
  EXPECT_FALSE(game::versions::same_path(dir / "real", dir / "real/inner"));
  EXPECT_TRUE(game::versions::same_path(dir / "missing", dir / "missing"));
  // Neither path resolves, so the extra "./" makes the texts differ although both would name the
  // same place.
  EXPECT_FALSE(game::versions::same_path(dir / "missing", dir / "./missing"));
}

TEST(ContentRoot, ManagedSharesTheCacheImportedKeepsItsFolder) {
  state::Instance managed{.game_dir = "/elsewhere/game", .managed = true};
  state::Instance imported{.game_dir = "/Users/a/.minecraft/", .managed = false};
  EXPECT_EQ(game::versions::content_root("/data", managed), fs::path("/data/cache"));
  // Comparing the native text shows that the trailing slash of the imported folder is kept.
  EXPECT_EQ(game::versions::content_root("/data", imported).native(), "/Users/a/.minecraft/");
}

TEST(PlainRelative, AllowsNewPathsAndRefusesLinks) {
  TempDir dir;
  fs::create_directories(dir / "root/versions");
  fs::create_directories(dir / "outside");
  auto joined = game::versions::plain_relative(dir / "root", "versions/new/new.json");
  ASSERT_TRUE(joined) << joined.error();
  // The result starts from the resolved root, so the expectation must too: the temporary directory
  // may itself lie behind a link.
  EXPECT_EQ(*joined, fs::canonical(dir / "root") / "versions/new/new.json");

  fs::create_directory_symlink(dir / "outside", dir / "root/linked");
  auto through_link = game::versions::plain_relative(dir / "root", "linked/file");
  ASSERT_FALSE(through_link);
  // The refusal comes from the join in base, which runs before the second link walk, hence its
  // message and not kTreeHasSymlink.
  EXPECT_EQ(through_link.error(), base::kNoSymlinks);

  // Here the root itself is the link, so the check ahead of the join answers with the tree
  // message.
  fs::create_directory_symlink(dir / "root", dir / "root-link");
  EXPECT_EQ(game::versions::plain_relative(dir / "root-link", "versions").error(),
            game::versions::kTreeHasSymlink);

  // Only the root's own entry counts, not the folders above it.
  fs::create_directory_symlink(dir.path(), dir / "parent-link");
  EXPECT_TRUE(game::versions::plain_relative(dir / "parent-link/root", "versions"));

  auto missing = game::versions::plain_relative(dir / "nothing", "a");
  ASSERT_FALSE(missing);
  // Error 2 is ENOENT, reported by the lstat of the absent root before any joining.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(game::versions::plain_relative(dir / "root", "../outside").error(), base::kPathEscapes);
}

namespace {
// Creates `levels` nested folders below `folder`, so the deepest one sits at exactly that level
// when `folder` is the root of the walk.
void make_chain(fs::path folder, int levels) {
  for (int i = 0; i < levels; ++i) folder /= "d";
  fs::create_directories(folder);
}
}  // namespace

TEST(PlainTree, DepthAndCountLimitsAreInclusive) {
  TempDir dir;
  make_chain(dir / "deep128", 128);
  make_chain(dir / "deep129", 129);
  EXPECT_TRUE(game::versions::ensure_plain_tree(dir / "deep128"));
  EXPECT_EQ(game::versions::ensure_plain_tree(dir / "deep129").error(),
            game::versions::kTreeTooLarge);

  // Five entries, the root included.
  fs::create_directories(dir / "count/a");
  write_file(dir / "count/a/1", "");
  write_file(dir / "count/2", "");
  write_file(dir / "count/3", "");
  EXPECT_TRUE(game::versions::ensure_plain_tree(dir / "count", {.max_entries = 5}));
  // With a limit of 4, the fifth entry taken from the stack finds four already counted and is
  // refused.
  EXPECT_EQ(game::versions::ensure_plain_tree(dir / "count", {.max_entries = 4}).error(),
            game::versions::kTreeTooLarge);
}

TEST(PlainTree, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  fs::create_directories(dir / "links/sub");
  write_file(dir / "links/sub/file", "x");
  // The target is a regular file within the same tree, yet the link is refused: where it points
  // does not matter.
  fs::create_symlink(dir / "links/sub/file", dir / "links/inner-link");
  EXPECT_EQ(game::versions::ensure_plain_tree(dir / "links").error(),
            game::versions::kTreeHasSymlink);

  fs::create_directories(dir / "pipe");
  // The walk only reads the pipe's metadata; opening it for reading could block with no writer.
  ASSERT_EQ(::mkfifo((dir / "pipe/fifo").c_str(), 0600), 0);
  EXPECT_EQ(game::versions::ensure_plain_tree(dir / "pipe").error(),
            game::versions::kTreeHasSpecialFile);

  // The root may be a regular file, which counts as a tree of one entry.
  write_file(dir / "single", "x");
  EXPECT_TRUE(game::versions::ensure_plain_tree(dir / "single"));
  EXPECT_NE(game::versions::ensure_plain_tree(dir / "absent").error().find("os error"),
            std::string::npos);
}

}  // namespace game::versions
