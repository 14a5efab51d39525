#include "core/legacy/legacy_bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace legacy {
namespace {

TEST(LegacyWindowList, ReadsTheProgramsListAndRefusesADamagedOne) {
  auto windows = window_specs(R"([{"title": "Kestrove", "width": 1220, "height": 820,
      "minWidth": 760, "minHeight": 620, "center": true, "backgroundColor": "#00000000",
      "decorations": false, "transparent": true, "shadow": true}])");
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  const shell::WindowSpec& main = windows->front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Kestrove");
  EXPECT_EQ(main.width, 1220);
  EXPECT_EQ(main.height, 820);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 620);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.resizable);

  auto labelled = window_specs(R"([{"label": "second", "visible": false}])");
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->front().label, "second");
  EXPECT_FALSE(labelled->front().visible);

  for (const char* damaged : {"", "{}", "[1]", R"([{"width": -1}])", R"([{"title": 3}])",
                              R"([{"label": ""}])", R"([{"visible": "yes"}])", "[{}"})
    EXPECT_FALSE(window_specs(damaged)) << damaged;
}

TEST(LegacyWindowList, OnlyAFirstLaunchOfflineArgumentHidesTheWindows) {
  struct Case {
    std::vector<std::string> arguments;
    bool visible;
  };
  for (const Case& c : {Case{{}, true},
                        Case{{"--launch-offline"}, false},
                        Case{{"--launch-offline", "inst"}, false},
                        Case{{"inst", "--launch-offline"}, true},
                        Case{{"--Launch-Offline", "inst"}, true}}) {
    std::vector<shell::WindowSpec> windows(1);
    apply_launch_mode(windows, c.arguments);
    EXPECT_EQ(windows.front().visible, c.visible) << c.arguments.size();
  }
}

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

}  // namespace
}  // namespace legacy
