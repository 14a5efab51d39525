/*
 * Checks which lines apply_video_defaults writes to options.txt and what it records about the
 * frame rate. The fixture applies the defaults for version 1.20.1 at a given display rate and
 * reads both files back, so a test can chain several starts and follow how ownership of maxFps
 * passes from launcher to player.
 */
#include "core/game/launch/launch_video_defaults.h"

#include <gtest/gtest.h>

#include "core/game/launch/instance_settings_files.h"
#include "core/state/app_state.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class LaunchVideoDefaultsTest : public test_support::OneInstanceState {
 protected:
  std::string options() { return read_file(dir / "game/options.txt"); }
  std::string record() { return read_file(dir / "data/video-defaults/inst.json"); }
  Result<void> apply(std::uint32_t rate) {
    return game::launch::apply_video_defaults(*state, instance, "1.20.1", rate);
  }
};

TEST_F(LaunchVideoDefaultsTest, TheLauncherKeepsTheFrameRateOnlyWhileItIsItsOwn) {
  ASSERT_TRUE(apply(60));
  // With no options file yet, every proposal is written. The comparison is exact, so it also fixes
  // the order of the lines.
  EXPECT_EQ(
      options(),
      "maxFps:60\nfancyGraphics:false\nparticles:1\nrenderClouds:\"fast\"\nenableVsync:false\n"
      "graphicsMode:0\nsimulationDistance:5\n");
  EXPECT_EQ(record(), R"({"fps":60})");

  // A new display rate: the launcher's own value follows it.
  ASSERT_TRUE(apply(120));
  EXPECT_NE(options().find("maxFps:120\n"), std::string::npos);
  EXPECT_EQ(record(), R"({"fps":120})");

  // The player's own value stays, and the launcher lets go of it.
  ASSERT_TRUE(game::launch::instance_content::save(*state, instance, "options.txt",
                                                   {{"maxFps", "90"}}, ':'));
  // The record still says 120 while the file says 90, so the launcher gives up ownership and the
  // record becomes null.
  ASSERT_TRUE(apply(120));
  EXPECT_NE(options().find("maxFps:90\n"), std::string::npos);
  EXPECT_EQ(record(), R"({"fps":null})");
  // With the record empty, a changed display rate no longer touches the limit.
  ASSERT_TRUE(apply(144));
  EXPECT_NE(options().find("maxFps:90\n"), std::string::npos);
}

TEST_F(LaunchVideoDefaultsTest, ChosenSettingsAreNeverOverridden) {
  // graphicsMode alone must hold back fancyGraphics too, while particles protects only itself;
  // renderClouds is not set and is still added.
  write_file(dir / "game/options.txt", "graphicsMode:2\nparticles:0\n");
  ASSERT_TRUE(apply(60));
  const std::string text = options();
  EXPECT_EQ(text.find("fancyGraphics"), std::string::npos);
  EXPECT_EQ(text.find("graphicsMode:0"), std::string::npos);
  EXPECT_NE(text.find("graphicsMode:2\nparticles:0\n"), std::string::npos);
  EXPECT_NE(text.find("renderClouds:\"fast\""), std::string::npos);
}

TEST_F(LaunchVideoDefaultsTest, ARunningGameStopsTheStep) {
  (**state->running_games.lock())["inst"] = state::RunningGame{1};
  EXPECT_EQ(apply(60).error(), game::launch::instance_content::kInstanceRunning);
  // The refusal comes before the first write, so not even an empty options file appears.
  EXPECT_FALSE(fs::exists(dir / "game/options.txt"));
}

}  // namespace

}  // namespace game::launch
