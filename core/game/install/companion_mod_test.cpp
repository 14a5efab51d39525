/*
 * Checks the version id pattern, the search through version documents, the mods folder checks, the
 * cache and copy steps, and the order in which base_mc asks its sources. The file tests work on
 * real files in temporary folders, and one builds a jar with libzip. CompanionBuilds supplies
 * carried builds where a test needs them, since without it carried_build returns nothing.
 */
#include "core/game/install/companion_mod.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/game/install/companion_base_version.h"
#include "core/game/install/companion_jars.h"
#include "tests/support/companion_builds.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace game::install {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The accepted ids cover each shape of the pattern. The last one is written with Arabic-Indic
// digits, which are Unicode decimal digits.
TEST(GameId, AcceptsReleaseSnapshotAndOldIds) {
  for (std::string id : {"1.20.1", "1.8", "1.21-pre2", "1.20.2-rc1", "24w14a", "25.1",
                         "25.1.2-snapshot-3", "a1.2.6", "b1.7.3", "b1.8_01", "1.٢٠.1"})
    EXPECT_TRUE(game::install::game_id(id)) << id;
  // Near misses: "1.20.1 " ends in a space and the whole text must match, "24w14" lacks its
  // letter, -snapshot goes only with a two-digit major, and the superscript ² is no decimal digit.
  for (std::string id : {"", "fabric-loader-0.16.9-1.20.1", "1.20.1-forge-47.2.0", "1.20.1 ", "2.0",
                         "24w14", "1.20.1-snapshot-1", "1.²0"})
    EXPECT_FALSE(game::install::game_id(id)) << id;
}

TEST(MetadataMc, FindsTheBaseVersionInEachPlace) {
  struct Case {
    json::value version;
    std::optional<std::string> expected;
  };
  // The rows follow the order of the search. The second has two direct keys, of which
  // clientVersion wins, and the patches row puts forge's 47 first to show that it is passed over.
  // Double spaces in the tweakClass row must not produce empty arguments. The last two rows, an
  // unrelated library and a document that is an array, give nothing.
  const std::vector<Case> cases = {
      {{{"id", "fabric-loader-0.16.9-1.20.1"}, {"inheritsFrom", "1.20.1"}}, "1.20.1"},
      {{{"inheritsFrom", "1.20.1"}, {"clientVersion", "1.19.2"}}, "1.19.2"},
      {{{"patches",
         {{{"id", "forge"}, {"version", "47"}}, {{"id", "game"}, {"version", "1.20.4"}}}}},
       "1.20.4"},
      {{{"arguments", {{"game", {"--launchTarget", "forgeclient", "--fml.mcVersion", "1.20.1"}}}}},
       "1.20.1"},
      {{{"minecraftArguments", "--tweakClass x  --fml.mcVersion  1.12.2"}}, "1.12.2"},
      {{{"libraries", {{{"name", "net.minecraftforge:forge:1.20.1-47.2.0"}}}}}, "1.20.1"},
      {{{"libraries", {{{"name", "net.fabricmc:intermediary:1.21.1"}}}}}, "1.21.1"},
      {{{"libraries", {{{"name", "optifine:OptiFine:1.20.1_HD_U_I6"}}}}}, "1.20.1"},
      {{{"id", "custom"}, {"libraries", {{{"name", "org.ow2.asm:asm:9.6"}}}}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::install::metadata_mc(c.version), c.expected) << c.version;
}

TEST(ModsFolder, NamesAndPresenceChecks) {
  test_support::TempDir game;
  EXPECT_TRUE(game::install::mod_names(game.path()).empty());  // no mods folder at all
  // This name contains ".jar" but doesn't end in it, so it must not be listed.
  fs::create_directories(game / "mods" / "folder.jar.d");
  for (std::string name : {"VANTLOCK_GAME-0.2.0.JAR.disabled", "readme.txt", "Sodium.jar"})
    write_file(game / "mods" / name, "x");
  auto names = game::install::mod_names(game.path());
  // Directory order isn't fixed, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sodium.jar", "vantlock_game-0.2.0.jar.disabled"}));
  EXPECT_TRUE(game::install::has_vantlock_game(game.path()));
  EXPECT_FALSE(game::install::has_fabric_api(game.path()));
  // Added after the negative check, so the same folder shows both answers.
  write_file(game / "mods" / "fabric-api-0.92.2+1.20.1.jar", "x");
  EXPECT_TRUE(game::install::has_fabric_api(game.path()));
}

TEST(CarriedBuilds, NoneIsCarriedAndATestBuildsStandInsServeOnlyTheirVersions) {
  // No build the core could carry has code a loader can start.
  for (const char* version : {"1.20.1", "1.20.4", "1.21.1", "1.21.4", "1.20.2"})
    EXPECT_FALSE(game::install::carried_build(version)) << version;

  // Must come after the loop above, which expects that nothing is carried.
  test_support::CompanionBuilds builds{"1.20.1", "1.21.4"};
  EXPECT_EQ(game::install::carried_build("1.20.1"), builds.bytes("1.20.1"));
  EXPECT_EQ(game::install::carried_build("1.21.4"), builds.bytes("1.21.4"));
  // "1.20.2" is a proper id without a file. The other three fail game_id before a path is built,
  // so "../1.20.1" can't lead out of the folder.
  for (const char* version : {"1.20.2", "1.20.1 ", "../1.20.1", ""})
    EXPECT_FALSE(game::install::carried_build(version)) << version;
}

TEST(ModCache, SeedsFromTheCarriedBuildAndRewritesAnEmptyFile) {
  test_support::TempDir data;
  // Spells out the cache layout that seed_cache must keep, with the base version as the folder
  // name.
  const fs::path cached = data / "cache" / "vantlock_game" / "1.20.4" / "Vantlock_game.jar";
  const std::string not_carried =
      "本启动器未内置 Minecraft 1.20.4 的 Vantlock_game；已跳过联机模组自动安装。";
  // Without a carried build the empty file stays and the sentence says why.
  fs::create_directories(cached.parent_path());
  write_file(cached, "");
  EXPECT_EQ(game::install::seed_cache(data.path(), "1.20.4").error(), not_carried);
  // A seed that fails must leave the file as it was.
  EXPECT_EQ(fs::file_size(cached), 0u);

  // Now that a build is carried, the same empty file is filled and its path returned.
  test_support::CompanionBuilds builds{"1.20.4"};
  auto seeded = game::install::seed_cache(data.path(), "1.20.4");
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(*seeded, cached);
  EXPECT_EQ(read_file(cached), builds.bytes("1.20.4"));

  write_file(cached, "kept");  // a present cache file is used as it is
  EXPECT_EQ(game::install::seed_cache(data.path(), "1.20.4"), cached);
  EXPECT_EQ(read_file(cached), "kept");

  // The cache is kept per version, so the file for 1.20.4 doesn't serve 1.20.2, which has no build
  // here.
  auto missing = game::install::seed_cache(data.path(), "1.20.2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "本启动器未内置 Minecraft 1.20.2 的 Vantlock_game；已跳过联机模组自动安装。");
}

TEST(ModCopy, CopiesOnceAndLeavesAnyExistingEntry) {
  test_support::TempDir dir;
  write_file(dir / "cached.jar", "mod bytes");
  // This folder doesn't exist yet, so the copy has to create it along with `mods`.
  const fs::path game = dir / "game";
  ASSERT_TRUE(game::install::copy_vantlock_game(game, dir / "cached.jar"));
  EXPECT_EQ(read_file(game / "mods" / "Vantlock_game.jar"), "mod bytes");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(game / "mods"))
    entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"Vantlock_game.jar"});  // no temporary file left

  // The second copy succeeds but keeps the old bytes: an existing entry is neither an error nor
  // updated.
  write_file(dir / "cached.jar", "newer bytes");
  ASSERT_TRUE(game::install::copy_vantlock_game(game, dir / "cached.jar"));
  EXPECT_EQ(read_file(game / "mods" / "Vantlock_game.jar"), "mod bytes");

  // A mods "folder" that is a file: the system's text.
  write_file(dir / "other" / "mods", "x");
  // The folder can't be created over a file, so the call fails before the cached jar is opened.
  auto blocked = game::install::copy_vantlock_game(dir / "other", dir / "cached.jar");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

}  // namespace

namespace {

// Gives each test an app state over a data folder of its own, plus helpers that write a version
// document there and ask base_mc about it.
class BaseVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(data.path());
    // A fatal check, because the line after it reads the created state, and gtest skips the test
    // body when SetUp fails this way.
    ASSERT_TRUE(created) << created.error();
    state = *created;
  }
  // The id serves as both folder and file name, so "My Pack" becomes My Pack/My Pack.json.
  void version(const std::string& id, const json::value& document) {
    write_file(data / "cache" / "versions" / id / (id + ".json"), json::compact(document));
  }
  Result<std::string> base_of(const std::string& id) {
    return game::install::base_mc(*state,
                                  state::Instance{.id = "i", .version = id, .managed = true});
  }
  // Declared before `state`, so it is destroyed after the fixture's pointer to the state has been
  // released.
  test_support::TempDir data;
  std::shared_ptr<state::AppState> state;
};

TEST_F(BaseVersion, ReadsTheFilesThenTheClientJarThenTheIds) {
  // The loader version below inherits from this one, so both documents are written before the
  // question is asked.
  version("1.20.1", {{"id", "1.20.1"}});
  version("fabric-loader-0.16.9-1.20.1",
          {{"id", "fabric-loader-0.16.9-1.20.1"}, {"inheritsFrom", "1.20.1"}});
  EXPECT_EQ(base_of("fabric-loader-0.16.9-1.20.1"), "1.20.1");  // no jar needed

  // A renamed pack version: only its client jar knows the game version.
  version("My Pack", {{"id", "My Pack"}});
  const fs::path jar = data / "cache" / "versions" / "My Pack" / "My Pack.jar";
  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), ZIP_CREATE, &error);
  ASSERT_NE(archive, nullptr);
  // Must live until zip_close: zip_source_buffer doesn't copy the bytes, and libzip reads them
  // when it writes the archive.
  const std::string inner = R"({"id":"1.19.4","name":"1.19.4"})";
  zip_file_add(archive, "version.json", zip_source_buffer(archive, inner.data(), inner.size(), 0),
               0);
  // The jar reaches the disk here, so base_of can't be asked earlier.
  ASSERT_EQ(zip_close(archive), 0);
  EXPECT_EQ(base_of("My Pack"), "1.19.4");

  // A hint that is no game id is passed over for the next source.
  version("1.21.4", {{"id", "1.21.4"}, {"gameVersion", "latest"}});
  // metadata_mc returns "latest", game_id refuses it, and the document's own id is the next
  // candidate.
  EXPECT_EQ(base_of("1.21.4"), "1.21.4");

  // No hint, no jar and a name that is no game id, so the search runs through to its final error.
  version("Unknown Pack", {{"id", "Unknown Pack"}});
  EXPECT_EQ(base_of("Unknown Pack").error(), game::install::kBaseVersionUnknown);
  // No document was written for this id, so there is nothing to resolve; the test checks the
  // failure and not its text.
  EXPECT_FALSE(base_of("missing"));
}

}  // namespace

}  // namespace game::install
