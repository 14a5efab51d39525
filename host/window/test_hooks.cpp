#include "host/window/test_hooks.h"

#include <utility>

namespace window {
namespace {
std::function<void(platform::web::Window&)>& hook() {
  static std::function<void(platform::web::Window&)> ready;
  return ready;
}
}  // namespace

void set_window_ready(std::function<void(platform::web::Window&)> ready) {
  hook() = std::move(ready);
}

void window_ready(platform::web::Window& window) {
  if (hook()) hook()(window);
}

}  // namespace window
