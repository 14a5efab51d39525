#pragma once
// The legacy window module run in the test's own process, as the core runs
// it: its main loop on this thread (GTK's main thread) until the program
// or the driver ends it, the test's driver on another with window "main".
// Header-only, for tests that link the window layer and the legacy program
// (kestrove_legacy_door) and define KESTROVE_LEGACY_SHELL_MODULE (the
// module's path).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/legacy/app_context.h"
#include "core/legacy/door/legacy_program.h"
#include "core/legacy/shell/shell_interface.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/web_window.h"
#include "tests/support/loop_end.h"

namespace test_support {

// The status run_legacy_with answers when the driver, not the program,
// ended the loop.
inline constexpr int kLegacyLeftOpen = -2;

// The module's open function; null (with a test failure) when it cannot be loaded.
inline legacy::shell::OpenShell legacy_shell_open() {
  // Kept for the life of the process, as the core keeps it.
  void* module = ::dlopen(KESTROVE_LEGACY_SHELL_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    ADD_FAILURE() << ::dlerror();
    return nullptr;
  }
  auto open =
      reinterpret_cast<legacy::shell::OpenShell>(::dlsym(module, legacy::shell::kOpenShellSymbol));
  if (!open) ADD_FAILURE() << "the module exports no open function";
  return open;
}

// Opens the module over `program` with `options` and runs it; `drive` gets
// the shell and window "main" once it exists (it may have no page yet).
// `shell_made` sees the shell before its loop starts (a program that
// needs it). The code the loop ended with; kLegacyLeftOpen when the driver
// ended it, after waiting `exit_patience` for the program to end it.
inline int run_legacy_with(
    legacy::shell::Program& program, const legacy::shell::Options& options,
    const std::function<void(legacy::shell::Shell&, platform::web::Window&)>& drive,
    const std::function<void(legacy::shell::Shell&)>& shell_made = {},
    std::chrono::milliseconds exit_patience = std::chrono::milliseconds(0)) {
  using namespace std::chrono_literals;
  // GDK's GL drawing keeps the software renderer's allocations until the
  // process ends, where the leak check reports them; nothing here needs it.
  ::setenv("GDK_GL", "disable", 0);
  // This copy of the window layer learns the main thread too.
  EXPECT_TRUE(platform::web::init());
  auto open = legacy_shell_open();
  if (!open) return -1;
  std::string error;
  legacy::shell::Shell* shell = open(&program, &options, &error);
  if (!shell) {
    ADD_FAILURE() << error;
    return -1;
  }
  if (shell_made) shell_made(*shell);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  legacy_loop_ended() = ended;
  std::thread driver([shell, &drive, ended, exit_patience] {
    platform::web::Window* window = nullptr;
    for (int i = 0; i < 1200 && !window; ++i) {
      // Posted, not run_on_main: this copy of the window layer may have seen
      // a loop of its own end (a desktop host run earlier in the process).
      auto found = std::make_shared<std::promise<platform::web::Window*>>();
      auto answer = found->get_future();
      platform::web::post([shell, found] {
        found->set_value(platform::web::Window::of(shell->native_window("main")));
      });
      if (answer.wait_for(5s) == std::future_status::ready) window = answer.get();
      if (!window) std::this_thread::sleep_for(50ms);
    }
    if (!window)
      ADD_FAILURE() << "the window never showed";
    else
      drive(*shell, *window);
    // A program that ends the loop itself is given `exit_patience` to do so;
    // whatever is left open then ends with the driver.
    auto until = std::chrono::steady_clock::now() + exit_patience;
    while (!*ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    shell->request_exit(kLegacyLeftOpen);
  });
  int status = shell->run();
  *ended = true;
  driver.join();
  legacy_loop_ended().reset();
  // Kept, as the core keeps it: the program's threads may still post to it.
  static auto* kept = new std::vector<legacy::shell::Shell*>;
  kept->push_back(shell);
  return status;
}

// The legacy application itself over `data` (its KESTROVE_PREVIEW_DATA_DIR):
// the program the core makes, started with `arguments`, in this process's
// window module; see run_legacy_with. With `exit_after_drive`, the driver's
// end asks the program for its own orderly exit, as a signal does (the
// state saved, the loop ended with 0), instead of leaving it open.
inline int run_legacy_app_with(
    const std::filesystem::path& data,
    const std::function<void(legacy::shell::Shell&, platform::web::Window&)>& drive,
    std::vector<std::string> arguments = {},
    std::chrono::milliseconds exit_patience = std::chrono::seconds(30),
    bool exit_after_drive = false) {
  ::setenv("KESTROVE_PREVIEW_DATA_DIR", data.c_str(), 1);
  // The program's threads run until the process ends, as in the core.
  auto* program = new legacy::door::LegacyProgram(legacy::app_context(), std::move(arguments));
  static auto* kept = new std::vector<legacy::door::LegacyProgram*>;
  kept->push_back(program);
  auto options = program->options();
  if (!options) {
    ADD_FAILURE() << options.error();
    return -1;
  }
  options->engine_data_dir = (data.parent_path() / "web-engine").string();
  options->asset_root = [data] { return data.string(); };
  return run_legacy_with(
      *program, *options,
      [&drive, program, exit_after_drive](legacy::shell::Shell& shell,
                                          platform::web::Window& window) {
        drive(shell, window);
        if (exit_after_drive) program->request_exit(0);
      },
      [program](legacy::shell::Shell& shell) {
        program->set_touch_bar_entry(shell.touch_bar().update);
        program->attach(shell);
      },
      exit_patience);
}

}  // namespace test_support
