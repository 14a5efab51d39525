/*
 * Exercises the settings-file functions from both sides: text is read by key, values are rewritten
 * through save, and the results are compared byte for byte. The file-based tests work in the
 * fixture's temporary folder with one instance called "inst", while the prop and video tests run
 * on plain strings. Video settings and properties values also go through a full write and read, so
 * a change to one direction that the other does not follow shows up here. Saving depends on the
 * running-games state, which one test changes midway and finally breaks.
 */
#include "core/game/launch/instance_settings_files.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/game/launch/video_ownership.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

using SettingsFilesTest = test_support::OneInstanceState;

// The indented line is passed over, and the first exact "fov:" line wins over the later 0.9, with
// its spaces and carriage return trimmed. A key with nothing after the colon gives empty text,
// which differs from no value at all. "FO" finds nothing because the colon must follow the key
// directly.
TEST_F(SettingsFilesTest, ValuesAreFoundByTheirKeyAtTheStartOfALine) {
  const std::string text = "  fov:0.1\nfov: 0.5 \r\nfov:0.9\nFOV:1\nmaxFps:\n";
  EXPECT_EQ(game::launch::instance_content::value(text, "fov"), "0.5");
  EXPECT_EQ(game::launch::instance_content::value(text, "maxFps"), "");
  EXPECT_EQ(game::launch::instance_content::value(text, "FO"), std::nullopt);
  EXPECT_EQ(game::launch::instance_content::value("", "fov"), std::nullopt);
}

// Both old fov lines go, so a duplicate cannot shadow the new value for a reader that takes the
// first match. The comment and the blank line stay in place, and the result ends in a newline
// although the input did not.
TEST_F(SettingsFilesTest, SaveMovesTheChangedKeysToTheEndAndKeepsTheRest) {
  write_file(dir / "game/options.txt", "fov:1\r\n# note\n\nrenderDistance:8\nfov:2\ngamma:1.0");
  ASSERT_TRUE(game::launch::instance_content::save(
      *state, instance, "options.txt", {{"fov", "0"}, {"renderDistance", "12"}, {"gamma", "0.5"}},
      ':'));
  EXPECT_EQ(read_file(dir / "game/options.txt"), "# note\n\nfov:0\nrenderDistance:12\ngamma:0.5\n");

  ASSERT_TRUE(game::launch::instance_content::save(*state, instance, "config/iris.properties",
                                                   {{"shaderPack", "a b:c é 😀"}}, '='));
  EXPECT_EQ(read_file(dir / "game/config/iris.properties"),
            "shaderPack=a\\ b\\:c\\ \\u00e9\\ \\ud83d\\ude00\n");

  // A running game's files are left alone.
  (**state->running_games.lock())["inst"] = state::RunningGame{1};
  EXPECT_EQ(
      game::launch::instance_content::save(*state, instance, "options.txt", {{"fov", "1"}}, ':')
          .error(),
      game::launch::instance_content::kInstanceRunning);
  EXPECT_EQ(read_file(dir / "game/options.txt"), "# note\n\nfov:0\nrenderDistance:12\ngamma:0.5\n");
  // A running state that cannot be read must refuse the write as well, instead of counting as "not
  // running".
  state->running_games.break_for_test();
  EXPECT_EQ(game::launch::instance_content::writable(*state, "inst").error(),
            state::kRunningStateUnreadable);
}

TEST_F(SettingsFilesTest, TextReadsMissingAsEmptyAndRefusesWhatItCannotTrust) {
  EXPECT_EQ(game::launch::instance_content::text(dir / "game", "options.txt"), "");
  EXPECT_FALSE(game::launch::instance_content::text(dir / "game", "../data/state.json"));
  // One byte over the limit of 2,097,152, the smallest size that must be refused.
  write_file(dir / "game/big.txt", std::string(2'097'153, 'x'));
  EXPECT_EQ(game::launch::instance_content::text(dir / "game", "big.txt").error(),
            game::launch::instance_content::kSettingsFileTooLarge);
  // These two bytes are not valid UTF-8, so the file is refused even though it is small and
  // readable.
  write_file(dir / "game/bad.txt", "\xff\xfe");
  EXPECT_TRUE(game::launch::instance_content::text(dir / "game", "bad.txt")
                  .error()
                  .starts_with(game::launch::instance_content::kSettingsUnreadablePrefix));
}

TEST_F(SettingsFilesTest, OwnershipRecordsRoundTripAndBadOnesRead) {
  const fs::path data = dir / "data";
  game::launch::instance_content::record_default_fps(data, "inst", true, 120);
  EXPECT_EQ(read_file(data / "video-defaults/inst.json"), R"({"fps":120})");
  // With the flag false the number passed in is ignored and null replaces the earlier 120.
  game::launch::instance_content::record_default_fps(data, "inst", false, 120);
  EXPECT_EQ(read_file(data / "video-defaults/inst.json"), R"({"fps":null})");
  EXPECT_FALSE(game::launch::instance_content::ownership_path(data, "../escape"));

  // Unknown members are skipped and a missing fps reads as none, but an fps of the wrong kind
  // refuses the whole record. 4294967296 is one more than 32 unsigned bits can hold.
  EXPECT_EQ(game::launch::instance_content::read_ownership(R"({"fps":60,"x":1})")->fps, 60u);
  EXPECT_EQ(game::launch::instance_content::read_ownership(R"({})")->fps, std::nullopt);
  for (std::string_view bad :
       {"", "[]", R"({"fps":"60"})", R"({"fps":-1})", R"({"fps":4294967296})"})
    EXPECT_FALSE(game::launch::instance_content::read_ownership(bad)) << bad;
}

TEST(SettingsProperties, PropUnescapesOneUtf16UnitAtATime) {
  const std::pair<std::string, std::string> cases[] = {
      {"k=plain", "plain"},
      {"k=a\\ b\\:c", "a b:c"},
      {"k=\\u00e9\\u00E9", "éé"},
      {"k=\\ud83d\\ude00", "😀"},
      {"k=\\ud83d!", "\xEF\xBF\xBD!"},  // a lone surrogate
      {"k=\\u+041x", "Ax"},             // the number reader takes a sign
      {"k=\\u12G4", "u12G4"},           // not hex: the u itself
      {"k=\\u12", "u12"},               // too short
      {"k=\\t\\n\\r\\f\\q", "\t\n\r\fq"},
      {"k=end\\", "end\\"},        // a final backslash stays
      {"k= spaced ", " spaced "},  // not trimmed
      {"x=1\nk=first\nk=second", "first"},
      {"K=case", ""},
      {" k=indented", ""},
      {"k:colon", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(game::launch::instance_content::prop(text, "k"), expected) << text;
}

// A fov from -1 to 1 is a fraction around 70 degrees: 70 + 40 × 0.25 = 80, and -1 gives 30. Beyond
// that it is taken as degrees and clamped to 30–110, which is why 1.5 becomes 30. Distances that
// parse are clamped (1 becomes 2, 64 becomes 32), but text that does not parse as an unsigned
// 32-bit number, such as -3 or 4294967296, gives the fallback instead of the nearest limit.
TEST(SettingsVideo, ReadsWithFallbacksAndClamps) {
  struct Case {
    std::string options;
    std::uint32_t fov, render;
    std::optional<std::uint32_t> simulation;
    std::uint32_t brightness;
  } cases[] = {
      {"", 70, 8, 5, 50},
      {"fov:0\nrenderDistance:1\nsimulationDistance:3\ngamma:0.335", 70, 2, 5, 34},
      {"fov:1\nrenderDistance:64\nsimulationDistance:40\ngamma:2", 110, 32, 32, 100},
      {"fov:-1\nrenderDistance:-3\nsimulationDistance:x\ngamma:-1", 30, 8, 5, 0},
      {"fov:0.25\nrenderDistance:+12\nsimulationDistance:4294967296\ngamma:0.5", 80, 12, 5, 50},
      {"fov:95", 95, 8, 5, 50},
      {"fov:200", 110, 8, 5, 50},
      {"fov:1.5", 30, 8, 5, 50},
      {"fov:wide\ngamma:bright", 70, 8, 5, 50},
      {"fov:0.0125", 71, 8, 5, 50},  // 70.5 rounds away from zero
  };
  for (const auto& c : cases) {
    auto video = game::launch::instance_content::video_from_options(c.options, true);
    EXPECT_EQ(video.fov, c.fov) << c.options;
    EXPECT_EQ(video.render_distance, c.render) << c.options;
    EXPECT_EQ(video.simulation_distance, c.simulation) << c.options;
    EXPECT_EQ(video.brightness, c.brightness) << c.options;
  }
  // Without the option in this version, a line that is present in the file is still ignored.
  EXPECT_EQ(game::launch::instance_content::video_from_options("simulationDistance:12", false)
                .simulation_distance,
            std::nullopt);
}

TEST(SettingsVideo, WritesShortestDecimalsThatReadBack) {
  const std::pair<double, std::string> decimals[] = {
      {0, "0"},     {-1, "-1"},          {0.5, "0.5"},
      {0.7, "0.7"}, {0.125, "0.125"},    {0.35, "0.35"},
      {-0.0, "0"},  {1e-7, "0.0000001"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [number, text] : decimals)
    EXPECT_EQ(game::launch::instance_content::shortest_decimal(number), text) << number;

  // The inverse of reading: (84 - 70) / 40 = 0.35 for fov and 35 / 100 = 0.35 for gamma. The
  // simulation distance is left unset here, and 8 is written for it, neither the render distance
  // of 12 nor the reader's fallback of 5.
  game::launch::instance_content::Video video{.fov = 84, .render_distance = 12, .brightness = 35};
  const game::launch::instance_content::Changes with =
      game::launch::instance_content::video_changes(video, true);
  const game::launch::instance_content::Changes expected = {
      {"fov", "0.35"}, {"renderDistance", "12"}, {"simulationDistance", "8"}, {"gamma", "0.35"}};
  EXPECT_EQ(with, expected);
  EXPECT_EQ(game::launch::instance_content::video_changes(video, false).size(), 3u);
  // Every value survives a write and a read.
  std::string written;
  for (const auto& [key, value] : with) written += key + ":" + value + "\n";
  auto back = game::launch::instance_content::video_from_options(written, true);
  EXPECT_EQ(back.fov, 84u);
  EXPECT_EQ(back.brightness, 35u);
  EXPECT_EQ(back.simulation_distance, 8u);
}

// The JDK's own properties parser reads back what save wrote, and prop
// reads it back the same way.
TEST_F(SettingsFilesTest, PropertiesWrittenBySaveReadBackThroughTheJdk) {
  // Picked for what a properties parser treats specially: separators, comment marks, backslashes,
  // non-ASCII text, tabs, and a leading space, which is lost unless escaped.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"a", "a b:c=d\\e!f#g"},
      {"b", "é 中文 😀"},
      {"c", "tab\there"},
      {"d", " leading"},
  };
  ASSERT_TRUE(game::launch::instance_content::save(*state, instance, "config/iris.properties",
                                                   values, '='));
  std::string command = std::string(KESTROVE_JAVA_EXE) +
                        " -cp '" KESTROVE_PROPERTIES_READER_DIR "' ReadProperties '" +
                        (dir / "game/config/iris.properties").string() + "' a b c d";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[512];
  // The output is read to its end before pclose, so the child cannot block on a full pipe while
  // the test waits for it.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    printed.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0) << printed;
  std::string expected;
  for (const auto& [key, value] : values) expected += value + "\n";
  EXPECT_EQ(printed, expected);

  auto stored = game::launch::instance_content::text(dir / "game", "config/iris.properties");
  ASSERT_TRUE(stored);
  for (const auto& [key, value] : values)
    EXPECT_EQ(game::launch::instance_content::prop(*stored, key), value);
}

}  // namespace

}  // namespace game::launch
