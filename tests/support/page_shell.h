#pragma once
// The two windows our pages run in, for tests that drive a page the same
// way in each: the desktop host over a core process of its own
// (host_run.h), or the legacy window module over the legacy program in
// this process (legacy_run.h). A value-parameterised test takes the shell
// as its parameter:
//
//   class MyPage : public ::testing::TestWithParam<test_support::PageShell> {};
//   TEST_P(MyPage, ...) { test_support::run_pages_in(GetParam(), data, drive); }
//   INSTANTIATE_TEST_SUITE_P(Shells, MyPage, test_support::kBothShells,
//                            test_support::shell_name);
//
// Header-only, for tests that link the host window library and the legacy
// program (kestrove_legacy_door) and define KESTROVE_CORE_EXE and
// KESTROVE_LEGACY_SHELL_MODULE.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/host_run.h"
#include "tests/support/legacy_run.h"

namespace test_support {

enum class PageShell {
  desktop,  // the desktop host, its page entry and the core's process behind it
  legacy,   // the legacy window module, the core's page door in this process
};

inline const auto kBothShells = ::testing::Values(PageShell::desktop, PageShell::legacy);

// The parameter's part of a test's name.
inline std::string shell_name(const ::testing::TestParamInfo<PageShell>& info) {
  return info.param == PageShell::desktop ? "Desktop" : "Legacy";
}

// Runs our pages over the data folder `data` in `shell`; `drive` gets the
// window once it exists, with its first page on the way. Whatever the
// driver leaves open ends with it: the host quits, the legacy program runs
// its own orderly exit. The exit status, 0 for either end.
// `setup` is the desktop host's (its data folder is `data`); the legacy
// window has no page capture of its own.
inline int run_pages_in(PageShell shell, const std::filesystem::path& data,
                        const std::function<void(platform::web::Window&)>& drive,
                        window::HostSetup setup = {.data_dir = {},
                                                   .offline_id = {},
                                                   .capture_path = {},
                                                   .pages = {},
                                                   .bridge_script = {},
                                                   .icon_png = {}}) {
  if (shell == PageShell::desktop) {
    setup.data_dir = data.string();
    return run_host_with(std::move(setup), engine_service_over(data, KESTROVE_CORE_EXE), drive);
  }
  EXPECT_TRUE(setup.capture_path.empty()) << "the legacy window takes no page capture";
  return run_legacy_app_with(
      data, [&drive](legacy::shell::Shell&, platform::web::Window& window) { drive(window); }, {},
      std::chrono::seconds(30), true);
}

}  // namespace test_support
