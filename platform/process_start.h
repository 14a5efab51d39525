#pragma once
// When a process started, as the system counts it: the one fact that tells a
// process apart from a later one that was given the same id.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

// The start time of the process with that id (on Linux, clock ticks since
// boot from /proc/PID/stat); nothing when no such process can be read.
std::optional<std::uint64_t> process_start_time(pid_t pid);

}  // namespace platform
