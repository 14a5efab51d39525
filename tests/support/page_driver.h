#pragma once
// Driving a page in a real window from a test: scripts run in the page with
// their answers, and waits for a condition of the page (never fixed sleeps).
// Header-only, for tests that link the window layer.

#include <glib.h>

#include <chrono>
#include <fstream>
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

// Clicks the first element matching `selector`, once it exists.
inline bool click(platform::web::Window& window, const std::string& selector) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, found + ".click(); return true;").has_value();
}

// Sets a form control's value as typing would.
inline bool type_into(platform::web::Window& window, const std::string& selector,
                      const std::string& value) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, "const e = " + found + "; e.value = " + json::quoted(value) +
                               "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                               " return true;")
      .has_value();
}

inline std::string text_of(platform::web::Window& window, const std::string& selector) {
  auto value = page_eval(window, "return document.querySelector(" + json::quoted(selector) +
                                     ")?.textContent ?? null;");
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// A PNG picture of the window as it shows now, written to `path`.
inline bool page_capture(platform::web::Window& window, const std::string& path,
                         std::chrono::milliseconds patience = 30s) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  auto start = [&window, answer] {
    window.capture([answer](Result<std::string> png) { answer->set_value(std::move(png)); });
  };
  if (platform::web::on_main_thread()) {
    start();
    if (!pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, patience))
      return false;
  } else {
    platform::web::post(start);
    if (future.wait_for(patience) != std::future_status::ready) return false;
  }
  auto png = future.get();
  if (!png) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *png;
  return static_cast<bool>(out.flush());
}

}  // namespace test_support
