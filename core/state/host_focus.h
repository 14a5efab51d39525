#pragma once
#include <atomic>

namespace state {
// Whether the desktop host's window has focus; true until the host says otherwise.
extern std::atomic<bool> HOST_FOCUSED;
}  // namespace state
