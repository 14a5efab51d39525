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

// Called on the main thread with the host's page capture in place of its
// wait of 6 s, so that a test takes it once the page shows what the test
// reads in it, however loaded the machine. True when a hook took it.
void set_capture_wait(std::function<void(std::function<void()>)> hook);
bool capture_waits(std::function<void()> capture);

}  // namespace window
