#include "core/legacy/legacy_bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/state/app_state.h"
#include "tests/support/core_process.h"
#include "tests/support/display_for_tests.h"
#include "tests/support/temp_dir.h"

namespace legacy {
namespace {

// The setup runs once the window module's loop is up, so these start on a
// display of their own.
[[maybe_unused]] const bool on_display =
    test_support::run_on_own_display(KESTROVE_ON_DISPLAY_SCRIPT);

// The windowless core never maps the window layer: it lives in the module.
TEST(LegacyWindowModule, AHeadlessCoreMapsNoGtkAndNoWebEngine) {
  test_support::TempDir home;
  test_support::CoreProcess core(KESTROVE_CORE_EXE,
                                 {.args = {},
                                  .env = {{"KESTROVE_CORE_DATA_DIR", (home / "data").string()},
                                          {"KESTROVE_LEGACY_GUI", std::nullopt}},
                                  .working_dir = home.path()});
  auto ready = core.read_frame();
  ASSERT_TRUE(ready) << core.error_output();
  std::ifstream maps("/proc/" + std::to_string(core.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find("libgtk"), std::string::npos);
  EXPECT_EQ(text.str().find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(text.str().find("kestrove_legacy_shell"), std::string::npos);
  core.close_input();
  EXPECT_EQ(core.wait(), 0);
}

// Without a display the legacy start stops before any setup: nothing is
// written to the data directory.
TEST(LegacyWindowModule, WithoutADisplayTheStartStopsWithItsFixedMessage) {
  test_support::TempDir home;
  auto run = test_support::run_to_end(
      KESTROVE_CORE_EXE, {.args = {},
                          .env = {{"KESTROVE_CORE_DATA_DIR", std::nullopt},
                                  {"KESTROVE_LEGACY_GUI", "1"},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"KESTROVE_PREVIEW_DATA_DIR", (home / "data").string()}},
                          .working_dir = home.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, std::string(kCouldNotStart) + "\n");
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

// A setup that fails prints its sentence and ends the core with status 1
// before anything runs: the state already there is left as it was, and an
// offline start without its id starts nothing.
TEST(LegacyWindowModule, AFailedSetupEndsWithItsSentenceAndSavesNothing) {
  test_support::TempDir home;
  const std::filesystem::path data = home / "data";
  ASSERT_TRUE(state::AppState::create(data));
  const std::string state = test_support::read_file(data / "state.json");
  const auto written = std::filesystem::last_write_time(data / "state.json");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> preview;
    std::string_view sentence;
  };
  const std::vector<Case> cases = {
      {{"--launch-offline"}, data.string(), "缺少实例 ID"},
      {{}, "data", "数据目录必须是绝对路径"},
      {{}, "", "数据目录必须是绝对路径"},
      {{"--launch-offline", "inst"}, "relative/data", "数据目录必须是绝对路径"},
  };
  for (const Case& c : cases) {
    auto run = test_support::run_to_end(KESTROVE_CORE_EXE,
                                        {.args = c.args,
                                         .env = {{"KESTROVE_CORE_DATA_DIR", std::nullopt},
                                                 {"KESTROVE_LEGACY_GUI", "1"},
                                                 {"KESTROVE_PREVIEW_DATA_DIR", c.preview},
                                                 {"HOME", home.path().string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()}},
                                         .working_dir = home.path()});
    const std::string label = c.preview.value_or("-") + " " + std::to_string(c.args.size());
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(run.error, std::string(c.sentence) + "\n") << label;
    EXPECT_EQ(run.output, "") << label;
  }
  EXPECT_EQ(test_support::read_file(data / "state.json"), state);
  EXPECT_EQ(std::filesystem::last_write_time(data / "state.json"), written);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "data"));
  EXPECT_FALSE(std::filesystem::exists(home / "relative"));
}

}  // namespace
}  // namespace legacy
