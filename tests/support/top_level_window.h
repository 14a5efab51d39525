#pragma once
// A program's top-level window on the X display a test or benchmark runs
// under, found by its _NET_WM_PID as a window manager finds it: its size, a
// new size for it, a picture of it, and the close a window manager sends.

#include <sys/types.h>

#include <optional>
#include <string>

namespace test_support {

struct WindowSize {
  int width = 0;
  int height = 0;
};

// The size of the shown top-level window of process `pid`; none without a
// display or such a window.
std::optional<WindowSize> top_level_size(pid_t pid);

// Asks the display to give that window `size`; false when there is none.
bool resize_top_level(pid_t pid, WindowSize size);

// The window as it shows now, as PNG bytes; none when there is no window.
std::optional<std::string> capture_top_level(pid_t pid);

// Sends the window WM_DELETE_WINDOW, as a window manager's close button
// does; false when there is no window or it does not take that message.
bool close_top_level(pid_t pid);

}  // namespace test_support
