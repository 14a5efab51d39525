#pragma once
// Short runs of outside programs for the launch preparation: system tools
// whose output is read, and trial runs whose exit status is all that counts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool_runs {

// The program's standard output, or nothing when it cannot be started or (when
// `need_success`) ends with a non-zero status. Waits for it to end; standard
// error is read and dropped.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  bool need_success = true);

struct TrialRun {
  bool started = false;
  bool finished = false;  // false: killed at the limit
  int exit_status = -1;   // -1 when it ended by a signal
};

// Runs the program with nothing on its standard streams, in `folder`, with the
// named environment variables removed, for at most `limit`; past the limit it
// is killed.
TrialRun run_quietly(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder,
                     std::span<const std::string_view> removed_variables,
                     std::chrono::milliseconds limit);

}  // namespace tool_runs
