/*
 * Exercises the settings reader and writer against real files in a temporary instance, then the
 * small ownership records kept for the default frame rate. The fixture supplies the folder, the
 * state and an instance whose id is "inst". Several tests build on their own earlier steps, so the
 * order of the statements within a test matters.
 */
#include "core/content/instance_settings_files.h"

#include <gtest/gtest.h>

#include "core/content/video_ownership.h"
#include "core/state/app_state.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

using SettingsFilesTest = test_support::OneInstanceState;

TEST_F(SettingsFilesTest, ValuesAreFoundByTheirKeyAtTheStartOfALine) {
  // The indented first line doesn't start with the key, so the second line is the first match and
  // its value loses the space and the CR.
  const std::string text = "  fov:0.1\nfov: 0.5 \r\nfov:0.9\nFOV:1\nmaxFps:\n";
  EXPECT_EQ(instance_content::value(text, "fov"), "0.5");
  // A key with nothing after its separator holds an empty value, which differs from a missing key.
  EXPECT_EQ(instance_content::value(text, "maxFps"), "");
  EXPECT_EQ(instance_content::value(text, "FO"), std::nullopt);
  EXPECT_EQ(instance_content::value("", "fov"), std::nullopt);
}

TEST_F(SettingsFilesTest, SaveMovesTheChangedKeysToTheEndAndKeepsTheRest) {
  // Covers a CR LF line, a comment, a blank line, a key that occurs twice and a last line without
  // LF.
  write_file(dir / "game/options.txt", "fov:1\r\n# note\n\nrenderDistance:8\nfov:2\ngamma:1.0");
  ASSERT_TRUE(instance_content::save(*state, instance, "options.txt",
                                     {{"fov", "0"}, {"renderDistance", "12"}, {"gamma", "0.5"}},
                                     ':'));
  EXPECT_EQ(read_file(dir / "game/options.txt"), "# note\n\nfov:0\nrenderDistance:12\ngamma:0.5\n");

  ASSERT_TRUE(instance_content::save(*state, instance, "config/iris.properties",
                                     {{"shaderPack", "a b:c é 😀"}}, '='));
  // The accented letter fits one code unit, the emoji needs a surrogate pair, and the space and
  // colon get a backslash.
  EXPECT_EQ(read_file(dir / "game/config/iris.properties"),
            "shaderPack=a\\ b\\:c\\ \\u00e9\\ \\ud83d\\ude00\n");

  // A running game's files are left alone.
  (**state->running_games.lock())["inst"] = RunningGame{1};
  EXPECT_EQ(instance_content::save(*state, instance, "options.txt", {{"fov", "1"}}, ':').error(),
            instance_content::kInstanceRunning);
  EXPECT_EQ(read_file(dir / "game/options.txt"), "# note\n\nfov:0\nrenderDistance:12\ngamma:0.5\n");
  // Comes last because the table can't be locked after this.
  state->running_games.break_for_test();
  EXPECT_EQ(instance_content::writable(*state, "inst").error(),
            instance_content::kRunningTableBroken);
}

TEST_F(SettingsFilesTest, TextReadsMissingAsEmptyAndRefusesWhatItCannotTrust) {
  EXPECT_EQ(instance_content::text(dir / "game", "options.txt"), "");
  EXPECT_FALSE(instance_content::text(dir / "game", "../data/state.json"));
  // One byte more than 2 MiB.
  write_file(dir / "game/big.txt", std::string(2'097'153, 'x'));
  EXPECT_EQ(instance_content::text(dir / "game", "big.txt").error(),
            instance_content::kSettingsFileTooLarge);
  // Neither byte can occur anywhere in UTF-8.
  write_file(dir / "game/bad.txt", "\xff\xfe");
  EXPECT_TRUE(instance_content::text(dir / "game", "bad.txt")
                  .error()
                  .starts_with(instance_content::kSettingsUnreadablePrefix));
}

TEST_F(SettingsFilesTest, OwnershipRecordsRoundTripAndBadOnesRead) {
  const fs::path data = dir / "data";
  instance_content::record_default_fps(data, "inst", true, 120);
  EXPECT_EQ(read_file(data / "video-defaults/inst.json"), R"({"fps":120})");
  instance_content::record_default_fps(data, "inst", false, 120);
  EXPECT_EQ(read_file(data / "video-defaults/inst.json"), R"({"fps":null})");
  EXPECT_FALSE(instance_content::ownership_path(data, "../escape"));

  EXPECT_EQ(instance_content::read_ownership(R"({"fps":60,"x":1})")->fps, 60u);
  EXPECT_EQ(instance_content::read_ownership(R"({})")->fps, std::nullopt);
  // The last number is 2 to the 32nd, one more than an unsigned 32-bit value can hold.
  for (std::string_view bad :
       {"", "[]", R"({"fps":"60"})", R"({"fps":-1})", R"({"fps":4294967296})"})
    EXPECT_FALSE(instance_content::read_ownership(bad)) << bad;
}

}  // namespace
