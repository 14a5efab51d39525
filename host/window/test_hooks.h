#pragma once
// Where tests that run the host in their own process reach its window.

#include <functional>

namespace platform::web {
class Window;
}

namespace window {

// Called on the main thread once the window exists and loads its first page.
void set_window_ready(std::function<void(platform::web::Window&)> hook);
void window_ready(platform::web::Window& window);

}  // namespace window
