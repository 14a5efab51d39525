#pragma once
// Driving a page in a real window from a test: scripts run in the page with
// their answers, and waits for a condition of the page (never fixed sleeps).
// Header-only, for tests that link the window layer.

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/state/json.h"
#include "core/state/result.h"
#include "core/state/strict_json.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/web_window.h"

namespace test_support {

using namespace std::chrono_literals;

// On the main thread: runs the main loop until `done` or the patience ends.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs `body` in the page as an async function body; its JSON answer.
// Works from the main thread (pumping) and from any other (waiting).
inline Result<json::value> page_eval(platform::web::Window& window, std::string body,
                                     std::chrono::milliseconds patience = 30s) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  auto start = [&window, body, answer] {
    window.evaluate(body, [answer](Result<std::string> result) { answer->set_value(result); });
  };
  if (platform::web::on_main_thread()) {
    start();
    if (!pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, patience))
      return fail("page did not answer: " + body);
  } else {
    platform::web::post(start);
    if (future.wait_for(patience) != std::future_status::ready)
      return fail("page did not answer: " + body);
  }
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return json_strict::parse_tolerant(*text);
}

// Until `condition` (a script expression) is true in the page.
inline bool page_wait(platform::web::Window& window, const std::string& condition,
                      std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    auto value = page_eval(window, "return !!(" + condition + ");", patience);
    if (value && value->is_bool() && value->as_bool()) return true;
    if (platform::web::on_main_thread())
      pump_until([] { return false; }, 20ms);
    else
      std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace test_support
