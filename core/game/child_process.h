#pragma once
// Runs a short-lived helper program (a Java version probe, a system tool) and
// captures what it prints, within a time limit.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace minecraft {

struct CapturedRun {
  bool started = false;
  bool timed_out = false;
  bool exited = false;  // ended normally (not by a signal)
  int exit_code = -1;
  std::string standard_output;  // raw bytes, at most the capture cap
  std::string standard_error;
};

// Starts `argv` (a bare program name is looked up on the search path) in a
// process group of its own with standard input closed off, and waits at most
// `limit`. At the limit the whole group is killed, so a helper that left
// children holding the output open cannot stall the caller. Output beyond
// `capture_cap` bytes per stream is read and dropped.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         std::size_t capture_cap = 1 << 20);

}  // namespace minecraft
