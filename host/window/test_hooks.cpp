/*
 * Keeps two process-wide callbacks, each empty until one is set: the first is handed the window,
 * the second can take over a page capture.
 */
#include "host/window/test_hooks.h"

#include <utility>

namespace window {
namespace {
std::function<void(platform::web::Window&)>& hook() {
  static std::function<void(platform::web::Window&)> ready;
  return ready;
}
std::function<void(std::function<void()>)>& capture_hook() {
  static std::function<void(std::function<void()>)> wait;
  return wait;
}
}  // namespace

void set_window_ready(std::function<void(platform::web::Window&)> ready) {
  hook() = std::move(ready);
}

void window_ready(platform::web::Window& window) {
  if (hook()) hook()(window);
}

void set_capture_wait(std::function<void(std::function<void()>)> wait) {
  capture_hook() = std::move(wait);
}

bool capture_waits(std::function<void()> capture) {
  // With no hook set the capture is not run, and false leaves the wait to the caller.
  if (!capture_hook()) return false;
  capture_hook()(std::move(capture));
  return true;
}

}  // namespace window
