#include "core/legacy/legacy_bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace legacy {
namespace {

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

}  // namespace
}  // namespace legacy
