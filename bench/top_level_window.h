#pragma once
// A program's top-level window on the X display the benchmark runs under:
// its size, and a new size for it. The memory readings compare windows of
// the same size, since a window's drawing buffers grow with its area.

#include <sys/types.h>

#include <optional>

namespace bench {

struct WindowSize {
  int width = 0;
  int height = 0;
};

// The size of the shown top-level window of process `pid`, found by its
// _NET_WM_PID; none without a display or such a window.
std::optional<WindowSize> top_level_size(pid_t pid);

// Asks the display to give that window `size`; false when there is none.
bool resize_top_level(pid_t pid, WindowSize size);

}  // namespace bench
