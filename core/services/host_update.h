#pragma once
// Process-wide flags of the desktop-host update hand-off and of an orderly exit.

#include <atomic>

namespace services {

// Set while the core waits for the desktop host to exit during a host update
// (before "host-update-handoff" is emitted); cleared when the hand-off fails.
extern std::atomic<bool> HANDOFF;

// Set, and never cleared, once the host announced an orderly exit; only then
// does the exit install a prepared update.
extern std::atomic<bool> EXIT_REQUESTED;

}  // namespace services
