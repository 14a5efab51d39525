#pragma once
// The desktop host run in the test's own process: the host on this thread
// (GTK's main thread) until it quits, the test's driver on another with the
// window. Header-only, for tests that link the host window library.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/host_app.h"
#include "host/window/page_service.h"
#include "host/window/test_hooks.h"
#include "host/window/touch_bar_binding.h"
#include "pages/page_set.h"
#include "platform/web_engine_options.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/page_scripts.h"
#include "platform/web_view/web_window.h"
#include "tests/support/fake_game.h"
#include "tests/support/launchable_instance.h"
#include "tests/support/temp_dir.h"

namespace test_support {

struct HostRunResult {
  int status = -1;
};

// Runs the host with our page set (unless `setup.pages` is given) and the
// service `make_service` builds; `drive` gets the window once it shows its
// first page. The host's exit status.
inline int run_host_with(
    window::HostSetup setup,
    const std::function<std::unique_ptr<window::PageService>(boost::asio::io_context&)>&
        make_service,
    const std::function<void(platform::web::Window&)>& drive,
    const std::vector<std::string>& arguments = {}) {
  // As the host program does, before its own threads.
  platform::set_web_engine_options();
  EXPECT_TRUE(platform::web::init());
#ifdef KESTROVE_TOUCHBAR_LIBRARY
  window::set_library_path(KESTROVE_TOUCHBAR_LIBRARY);
#endif
  if (setup.pages.empty()) setup.pages = pages::page_set();
  if (setup.bridge_script.empty())
    setup.bridge_script =
        std::string(platform::find_embedded(platform::web::page_scripts(), "bridge.js")->bytes);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  auto ready = std::make_shared<std::promise<platform::web::Window*>>();
  window::set_window_ready([ready](platform::web::Window& window) { ready->set_value(&window); });
  std::thread driver([ready, &drive] {
    auto window = ready->get_future();
    if (window.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the window never showed";
    } else {
      drive(*window.get());
    }
    // Whatever the driver left open, the host ends with it. Asked through
    // run_on_main, which drops the request once this host's loop has ended,
    // so that it never reaches the loop of a host that comes after.
    platform::web::run_on_main([] { platform::web::quit(); });
  });
  int status = window::run_host(std::move(setup), io, make_service(io), arguments);
  driver.join();
  window::set_window_ready(nullptr);
  // Tasks still running (a core's exit) end on their own before the loop stops.
  work.reset();
  for (int i = 0; i < 200 && !io.stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  io.stop();
  for (auto& thread : threads) thread.join();
  return status;
}

// The host's own command service over the core at `core_exe`, as the window
// program makes it, for `run_host_with`.
inline std::function<std::unique_ptr<window::PageService>(boost::asio::io_context&)>
engine_service_over(std::filesystem::path data_dir, std::string core_exe) {
  return [data_dir = std::move(data_dir), core_exe = std::move(core_exe)](
             boost::asio::io_context& io) -> std::unique_ptr<window::PageService> {
    auto service = window::engine_service(io.get_executor(), data_dir.string(), core_exe, {});
    EXPECT_TRUE(service) << service.error();
    return service ? std::move(*service) : nullptr;
  };
}

// The window with our page set over `data`, the host's command service over
// the core at `core_exe` behind it: what most window tests run.
inline int run_window_over_core(const std::filesystem::path& data, const std::string& core_exe,
                                const std::function<void(platform::web::Window&)>& drive) {
  return run_host_with({.data_dir = data.string(),
                        .offline_id = {},
                        .capture_path = {},
                        .pages = {},
                        .bridge_script = {},
                        .icon_png = {}},
                       engine_service_over(data, core_exe), drive);
}

}  // namespace test_support
