#pragma once
// A program's top-level window on the X display a test or benchmark runs
// under, found by its _NET_WM_PID as a window manager finds it: its size, a
// new size for it, a picture of it, and the close a window manager sends.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What the display shows of that window now, read from the display itself
// (not a fresh drawing of the page): RGB samples, row after row.
struct WindowPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // The mean brightness (0-255) of the rectangle, clipped to the window.
  double mean_brightness(int x, int y, int width, int height) const;
};
// A part of the window (x, y, width, height, clipped to it) reads faster.
struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 1 << 16;
  int height = 1 << 16;
};
std::optional<WindowPixels> top_level_pixels(pid_t pid, PixelArea area = {});

// The window as it shows now, as PNG bytes; none when there is no window.
std::optional<std::string> capture_top_level(pid_t pid);

// Moves the display's pointer to (x, y) of that window and presses and lets
// go its first button there, as a player's click comes; false when there is
// no window.
bool click_top_level(pid_t pid, int x, int y);

// Sends the window WM_DELETE_WINDOW, as a window manager's close button
// does; false when there is no window or it does not take that message.
bool close_top_level(pid_t pid);

}  // namespace test_support
