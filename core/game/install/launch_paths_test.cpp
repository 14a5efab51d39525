/*
 * Checks the rewriting of launch arguments against real folders and symbolic links in a temporary
 * directory. The fixture builds one game folder and a link to it before each test, and the tests
 * create their tables from those paths or from links of their own. Expected strings are built from
 * canonical paths, so they hold wherever the temporary directory lies.
 */
#include "core/game/install/launch_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace game::install {

namespace fs = std::filesystem;

namespace {

class LaunchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link, so it is resolved first. The
    // blank in the folder name puts a delimiter inside the patterns.
    real = fs::canonical(dir.path()) / "real game";
    fs::create_directories(real / "mods");
    // Shares its first letters with "mods", so a match without the delimiter rule would show.
    fs::create_directories(real / "modsextra");
    fs::create_directory_symlink(real, dir / "link");
  }
  test_support::TempDir dir;
  fs::path real;
};

TEST_F(LaunchPathsTest, RewritesEveryFormToTheCanonicalFolderAtDelimitersOnly) {
  auto paths = LaunchPaths::create({dir / "link", dir / "link" / "mods"});
  ASSERT_TRUE(paths) << paths.error();
  const std::string game = real.string(), mods = (real / "mods").string();
  const std::string link = (dir / "link").string();
  struct Case {
    std::string argument, expected;
  };
  const std::vector<Case> cases = {
      {link, game},
      {link + "/mods/sodium.jar", mods + "/sodium.jar"},
      {"-Dfabric.addMods=" + link + "/mods:" + link + "/mods",
       "-Dfabric.addMods=" + mods + ":" + mods},
      {link + "/modsextra/x.jar", game + "/modsextra/x.jar"},  // only the game folder matches there
      {link + "x", link + "x"},  // followed by a letter: no path of ours
      {"--gameDir \"" + link + "\"", "--gameDir \"" + game + "\""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths->argument(c.argument), c.expected) << c.argument;
}

TEST_F(LaunchPathsTest, AReplacementIsNeverScannedAgain) {
  // "<dir>/a" is a link elsewhere, and the replacement of "link" ("<dir>/a b")
  // begins with it followed by a blank: scanning it again would rewrite it.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "zzz");
  fs::create_directories(base / "a b");
  fs::create_directory_symlink(base / "zzz", base / "a");
  fs::create_directory_symlink(base / "a b", base / "ab-link");
  auto paths = LaunchPaths::create({base / "a", base / "ab-link"});
  ASSERT_TRUE(paths);
  // At the start "<dir>/a" is followed by "b" and does not count, so the longer link form is
  // taken; after the colon "<dir>/a" ends the text and becomes "<dir>/zzz".
  EXPECT_EQ(paths->argument((base / "ab-link").string() + ":" + (base / "a").string()),
            (base / "a b").string() + ":" + (base / "zzz").string());
}

TEST_F(LaunchPathsTest, ACanonicalPathGivesOnePairAndAMissingOneFails) {
  auto paths = LaunchPaths::create({real});
  ASSERT_TRUE(paths);
  // The given, canonical and displayed forms are the same text here, so three pairs shrink to one.
  EXPECT_EQ(paths->pairs().size(), 1u);
  auto missing = LaunchPaths::create({real, dir / "nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法读取游戏路径：No such file or directory (os error 2)");
}

}  // namespace

}  // namespace game::install
