#pragma once
// Runs a short-lived helper program (a Java version probe, a system tool) and
// captures what it prints, within a time limit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace process {

struct CapturedRun {
  bool started = false;
  bool timed_out = false;
  bool exited = false;  // ended normally (not by a signal)
  int exit_code = -1;
  std::string standard_output;  // raw bytes, at most the capture cap
  std::string standard_error;
};

// How long a system tool whose output is read may take; a tool still running
// then has hung, and its output so far counts as what it printed.
inline constexpr std::chrono::seconds kSystemToolLimit{10};

struct RunOptions {
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t capture_cap = 1 << 20;
  // Where the program runs; empty: the caller's working folder.
  std::filesystem::path folder;
  // Standard error joins standard output, in the order the pieces arrive,
  // under the one cap; `standard_error` stays empty.
  bool combined_output = false;
  // Environment variables the program does not inherit.
  std::span<const std::string_view> removed_variables;
};

// Starts `argv` (a bare program name is looked up on the search path) in a
// process group of its own with standard input closed off, and waits at most
// `limit`. At the limit the whole group is killed, so a helper that left
// children holding the output open cannot stall the caller.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const RunOptions& options = {});

}  // namespace process
