// Saving video settings and enabling or disabling content in a real game
// folder, read back as the game and the JDK read it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/content/choices/content_switches.h"
#include "core/content/choices/video_presets.h"
#include "core/content/choices/video_save.h"
#include "core/content/folders/instance_content.h"
#include "core/game/launch/video_defaults.h"
#include "core/state/app_state.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace content::choices {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_task;
using test_support::write_file;
using test_support::write_zip;

namespace {

// Fixture for changing settings and content of the instance "inst". The helpers prepare a version,
// a shader loader or an options file, run one operation to its result, and read the files it left
// behind.
class ContentChoices : public test_support::OneInstanceState {
 protected:
  // The flag is set in the constructor so that it already holds when the base SetUp runs.
  ContentChoices() { instance.managed = true; }
  void SetUp() override {
    // The base set-up has to come first, because use_version goes through state.
    OneInstanceState::SetUp();
    use_version("1.20.1", "net.fabricmc:fabric-loader:0.15.11");
  }
  // The instance's version, with or without a loader library.
  void use_version(const std::string& version, const std::string& library = "") {
    // With no library the array stays empty, which is how a test gets an instance without a mod
    // loader. The version has to match in two places: the cached version JSON and the stored
    // instance record.
    json::array libraries;
    if (!library.empty()) libraries.push_back(json::object{{"name", library}});
    write_file(dir / "data/cache/versions" / version / (version + ".json"),
               json::compact(json::object{{"id", version}, {"libraries", libraries}}));
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      for (auto& stored : db.instances) stored.version = version;
    }));
  }
  void with_iris() {
    write_zip(game_dir / "mods/iris.jar", {{"fabric.mod.json", R"({"id":"iris"})"}});
  }
  void with_optifine() {
    // This archive carries no loader metadata, only a class entry, so OptiFine has to be
    // recognised by something other than a mod id.
    write_zip(game_dir / "mods/optifine.jar", {{"optifine/Config.class", "x"}});
  }

  // The video values are, in order, field of view in degrees, render distance, an optional
  // simulation distance, and brightness in percent.
  Result<void> save(game::launch::instance_content::Video video,
                    std::optional<std::string> preset = {}) {
    return run_task(content::choices::video_save_settings(*state, "inst", video, preset));
  }
  Result<void> toggle(std::string kind, std::string name, bool on) {
    return run_task(content::choices::content_toggle(*state, "inst", kind, name, on));
  }
  std::string options() { return read_file(game_dir / "options.txt"); }
  // Holds the frame limit that a preset wrote; a save without a preset leaves no such file.
  fs::path ownership() { return dir / "data/video-defaults/inst.json"; }
  // Values of a properties file as java.util.Properties reads them.
  std::string jdk_read(const fs::path& file, const std::string& keys) {
    // The paths are quoted so that spaces survive the shell, while keys is left bare so that the
    // shell splits it into one argument per key. The reader's output has one value per line, in
    // the order of the keys.
    const std::string command = std::string(KESTROVE_JAVA_EXE) + " -cp '" +
                                KESTROVE_PROPERTIES_READER_DIR + "' ReadProperties '" +
                                file.string() + "' " + keys;
    // If popen fails the pointer is null, the loop does not run and the result is an empty string;
    // the deleter closes the pipe on every other path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
  }
};

// A changed key leaves its old place and is written after the untouched lines, so version and lang
// move to the front. Field of view is stored as (degrees - 70) / 40, which makes 70 into 0 and 90
// into 0.5, and brightness as percent / 100, so 50 becomes 0.5.
TEST_F(ContentChoices, PlayerValuesAreAppendedAndPresetsAddTheirSettings) {
  write_file(game_dir / "options.txt", "version:3465\nfov:0.5\nlang:en_us\n");
  ASSERT_TRUE(save({70, 12, std::nullopt, 50}));
  EXPECT_EQ(
      options(),
      "version:3465\nlang:en_us\nfov:0\nrenderDistance:12\ngamma:0.5\nsimulationDistance:8\n");
  EXPECT_FALSE(fs::exists(ownership()));

  // The refresh rate depends on the machine running the test, so the expected maxFps and ownership
  // record are built from the value read here.
  const std::uint32_t refresh = game::launch::refresh_rate();
  ASSERT_TRUE(save({90, 10, 12, 100}, "balanced"));
  EXPECT_EQ(options(),
            "version:3465\nlang:en_us\nfov:0.5\nrenderDistance:10\ngamma:1\n"
            "simulationDistance:12\nfancyGraphics:true\nao:1\nparticles:1\n"
            "mipmapLevels:2\nenableVsync:false\nmaxFps:" +
                std::to_string(refresh) + "\ngraphicsMode:1\nrenderClouds:\"fast\"\n");
  EXPECT_EQ(read_file(ownership()), "{\"fps\":" + std::to_string(refresh) + "}");
}

// The preset's simulation distance of 5 replaces the 20 passed in, while field of view, render
// distance and brightness still come from the arguments.
TEST_F(ContentChoices, DefaultsPresetWinsOverTheArgumentsForItsKeys) {
  ASSERT_TRUE(save({70, 12, 20, 50}, "defaults"));
  const std::string text = options();
  EXPECT_NE(text.find("simulationDistance:5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("simulationDistance:20"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("fov:0\nrenderDistance:12\ngamma:0.5\nmaxFps:")) << text;
}

// The same preset setting has a different spelling per game version: true on 1.21.1 and 2 on
// 1.12.2, where graphicsMode is not written either. The leading newline in each search makes the
// key match from the start of its line.
TEST_F(ContentChoices, SmoothLightingIsWrittenInTheVersionsForm) {
  use_version("1.21.1", "net.fabricmc:fabric-loader:0.15.11");
  ASSERT_TRUE(save({70, 8, std::nullopt, 50}, "performance"));
  EXPECT_NE(options().find("\nao:true\n"), std::string::npos) << options();
  use_version("1.12.2");
  // Without a fresh file, lines left by the 1.21.1 save could satisfy or spoil the checks for
  // 1.12.2.
  fs::remove(game_dir / "options.txt");
  ASSERT_TRUE(save({70, 8, std::nullopt, 50}, "performance"));
  EXPECT_NE(options().find("\nao:2\n"), std::string::npos) << options();
  EXPECT_EQ(options().find("graphicsMode"), std::string::npos) << options();
}

TEST_F(ContentChoices, RefusedSavesWriteNothing) {
  struct Case {
    game::launch::instance_content::Video video;
    std::optional<std::string> preset;
    std::string_view sentence;
  } cases[] = {{{29, 8, std::nullopt, 50}, {}, content::choices::kVideoOutOfRange},
               {{70, 33, std::nullopt, 50}, {}, content::choices::kVideoOutOfRange},
               {{70, 8, 4, 50}, {}, content::choices::kVideoOutOfRange},
               {{70, 8, std::nullopt, 101}, "smooth", content::choices::kVideoOutOfRange},
               {{70, 8, std::nullopt, 50}, "ultra", content::choices::kUnknownPreset}};
  // Each of the first four cases has a single value out of range: 29 degrees, render distance 33,
  // simulation distance 4, brightness 101. The last has valid values, so the unknown preset is the
  // reason for its refusal.
  for (const auto& c : cases) EXPECT_EQ(save(c.video, c.preset).error(), c.sentence);
  EXPECT_FALSE(fs::exists(game_dir / "options.txt"));
  EXPECT_FALSE(fs::exists(ownership()));
}

TEST_F(ContentChoices, ModsToggleByOneCaseSensitiveRename) {
  for (std::string name : {"a.jar", "Mod.JAR", "mod.jar.DISABLED", "x.jar", "x.jar.disabled"})
    write_file(game_dir / "mods" / name, "jar");
  // Asking for the state a file is already in succeeds and renames nothing.
  EXPECT_TRUE(toggle("mods", "a.jar", true));
  EXPECT_EQ(toggle("mods", "Mod.JAR", false).error(), content::choices::kOnlyJarsDisabled);
  // The .disabled suffix is case-sensitive, so this name does not count as disabled and the call
  // succeeds without a rename.
  EXPECT_TRUE(toggle("mods", "mod.jar.DISABLED", true));
  // Disabling x.jar would need the name x.jar.disabled, which is taken; the call refuses instead
  // of replacing that file.
  EXPECT_EQ(toggle("mods", "x.jar", false).error(), content::choices::kSameNameExists);
  ASSERT_TRUE(toggle("mods", "a.jar", false));
  EXPECT_FALSE(fs::exists(game_dir / "mods/a.jar"));
  ASSERT_TRUE(toggle("mods", "a.jar.disabled", true));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(game_dir / "mods"))
    names.insert(entry.path().filename().string());
  // After a.jar has gone to a.jar.disabled and back, the folder must hold exactly the names it
  // started with.
  EXPECT_EQ(names, (std::set<std::string>{"a.jar", "Mod.JAR", "mod.jar.DISABLED", "x.jar",
                                          "x.jar.disabled"}));
}

// Several refusals could apply to one call, so each step sets up the instance so that the expected
// one is reached.
TEST_F(ContentChoices, RefusalsBeforeAnyChange) {
  write_file(game_dir / "screenshots/s.png", "png");
  for (std::string kind : {"mods", "resources", "shaders", "screenshots"}) {
    // Shaders get a shader loader first, so that the missing file is what the call reports.
    // Screenshots report the missing file too, which shows that this check comes before the one on
    // whether the kind can be toggled.
    if (kind == "shaders") with_iris();
    EXPECT_EQ(toggle(kind, "gone.zip", true).error(), content::choices::kFileGone) << kind;
  }
  EXPECT_EQ(toggle("screenshots", "s.png", false).error(), content::choices::kKindNotToggled);
  EXPECT_EQ(toggle("worlds", "s.png", false).error(), content::folders::kUnknownKind);

  write_file(game_dir / "mods/a.jar", "jar");
  // A made-up entry in running_games is enough to make the instance count as running.
  ASSERT_TRUE(
      state->running_games.lock().value()->emplace("inst", state::RunningGame{.pid = 1}).second);
  EXPECT_EQ(toggle("mods", "a.jar", false).error(),
            game::launch::instance_content::kInstanceRunning);
  EXPECT_TRUE(fs::exists(game_dir / "mods/a.jar"));
  // The entry has to go before the next step, or the running game could be reported in place of
  // the missing loader.
  state->running_games.lock().value()->clear();

  use_version("1.20.1");
  EXPECT_EQ(toggle("mods", "a.jar", false).error(), content::folders::kNoModLoader);
}

// Enabling removes both spellings of the pack, P.zip and file/P.zip, and appends one entry at the
// end; disabling removes it and leaves the others in order. Version 1.12.2 takes the bare name,
// and the entry for Q.zip is not rewritten to match.
TEST_F(ContentChoices, ResourcePacksEndUpOnceAndLastInTheVersionsForm) {
  write_file(game_dir / "resourcepacks/P.zip", "zip");
  write_file(game_dir / "options.txt",
             "resourcePacks:[\"vanilla\",\"P.zip\",\"file/P.zip\",\"file/Q.zip\"]\n");
  ASSERT_TRUE(toggle("resources", "P.zip", true));
  EXPECT_EQ(options(), "resourcePacks:[\"vanilla\",\"file/Q.zip\",\"file/P.zip\"]\n");
  ASSERT_TRUE(toggle("resources", "P.zip", false));
  EXPECT_EQ(options(), "resourcePacks:[\"vanilla\",\"file/Q.zip\"]\n");

  use_version("1.12.2");
  ASSERT_TRUE(toggle("resources", "P.zip", true));
  EXPECT_EQ(options(), "resourcePacks:[\"vanilla\",\"file/Q.zip\",\"P.zip\"]\n");

  // A snapshot name gets the file/ form, and a stored value that is not a list is replaced by a
  // new list holding just this pack.
  use_version("24w14a");
  write_file(game_dir / "options.txt", "resourcePacks:{\"not\":\"a list\"}\n");
  ASSERT_TRUE(toggle("resources", "P.zip", true));
  EXPECT_EQ(options(), "resourcePacks:[\"file/P.zip\"]\n");
}

TEST_F(ContentChoices, ShaderSelectionGoesToTheLoadersOwnFile) {
  // The pack is a directory despite its .zip name, and the spaces and equals sign in that name
  // matter to the properties format, so the value is read back through the JDK.
  fs::create_directories(game_dir / "shaderpacks/Soft Shadows=1.zip");
  with_optifine();
  ASSERT_TRUE(toggle("shaders", "Soft Shadows=1.zip", true));
  EXPECT_EQ(jdk_read(game_dir / "optionsshaders.txt", "shaderPack shadersModEnabled"),
            "Soft Shadows=1.zip\ntrue\n");
  ASSERT_TRUE(toggle("shaders", "Soft Shadows=1.zip", false));
  // OptiFine's file marks "no pack" with the word OFF, whereas the Iris check below expects an
  // empty shaderPack value.
  EXPECT_EQ(jdk_read(game_dir / "optionsshaders.txt", "shaderPack shadersModEnabled"),
            "OFF\nfalse\n");

  // With both loaders present only Iris's settings change.
  with_iris();
  // The file's text is kept before Iris is used, so that the last check can show it unchanged byte
  // for byte.
  const std::string optifine_before = read_file(game_dir / "optionsshaders.txt");
  ASSERT_TRUE(toggle("shaders", "Soft Shadows=1.zip", true));
  EXPECT_EQ(jdk_read(game_dir / "config/iris.properties", "shaderPack enableShaders"),
            "Soft Shadows=1.zip\ntrue\n");
  ASSERT_TRUE(toggle("shaders", "Soft Shadows=1.zip", false));
  EXPECT_EQ(jdk_read(game_dir / "config/iris.properties", "shaderPack enableShaders"), "\nfalse\n");
  EXPECT_EQ(read_file(game_dir / "optionsshaders.txt"), optifine_before);
}

// Replaces the program that opens files with a script that logs its arguments, so a test can see
// what would have been opened.
class ContentOpen : public ContentChoices {
 protected:
  void SetUp() override {
    ContentChoices::SetUp();
    // printf repeats its format for each argument, so every path ends in '|', and $0.log puts the
    // log beside the script as opener.log.
    write_file(opener_dir / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
    fs::permissions(opener_dir / "opener", fs::perms::owner_all);
    setenv("KESTROVE_TEST_OPENER", (opener_dir / "opener").c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise stay set for tests that run
  // later.
  void TearDown() override { unsetenv("KESTROVE_TEST_OPENER"); }
  std::string opened(std::size_t count) {
    // Polls for up to 500 × 10 ms, about five seconds, until the log holds count separators. On a
    // timeout it returns what is there, so the failed comparison shows the partial log.
    for (int i = 0; i < 500; ++i) {
      std::string log = read_file(opener_dir / "opener.log");
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '|')) >= count) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(opener_dir / "opener.log");
  }
  Result<void> open(std::string kind, std::optional<std::string> name = {}) {
    return run_task(content::choices::content_open(*state, "inst", kind, name));
  }
  test_support::TempDir opener_dir;
};

// Opening a kind without a name creates its folder if needed. A named mod leads to the mods folder
// instead of the file itself, while a screenshot is passed on by its own path.
TEST_F(ContentOpen, FoldersAreMadeAndModFilesOnlyRevealed) {
  ASSERT_TRUE(open("shaders"));
  EXPECT_TRUE(fs::is_directory(game_dir / "shaderpacks"));
  write_file(game_dir / "mods/a.jar.disabled", "jar");
  write_file(game_dir / "screenshots/s.png", "png");
  ASSERT_TRUE(open("mods", "a.jar.disabled"));
  ASSERT_TRUE(open("screenshots", "s.png"));
  EXPECT_EQ(opened(3), (game_dir / "shaderpacks").string() + "|" + (game_dir / "mods").string() +
                           "|" + (game_dir / "screenshots/s.png").string() + "|");

  EXPECT_EQ(open("resources", "gone.zip").error(), content::choices::kFileGone);
  // A refused open must not leave a newly made folder behind.
  EXPECT_FALSE(fs::exists(game_dir / "resourcepacks"));
  EXPECT_EQ(open("worlds").error(), content::folders::kUnknownKind);
}

}  // namespace

}  // namespace content::choices
