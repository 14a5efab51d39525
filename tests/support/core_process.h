#pragma once
// Drives a built kestrove-quon-core as the desktop host does: requests on its
// standard input, frames read line by line from its standard output, its
// standard error collected. The process is killed and reaped when the object
// goes away.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/json.h"

namespace test_support {

struct CoreLaunch {
  std::vector<std::string> args;  // after the program name
  // Variables to set (a value) or to remove (nothing); the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path working_dir;  // empty: this process's
};

class CoreProcess {
 public:
  static constexpr std::chrono::seconds kPatience{30};

  CoreProcess(const std::filesystem::path& exe, const CoreLaunch& launch);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Writes raw bytes to standard input; false once the core no longer reads.
  bool write(std::string_view bytes);
  // Writes as much of `bytes` as the core takes, until it has taken nothing
  // for `patience`; how many bytes it took.
  std::size_t offer(std::string_view bytes, std::chrono::milliseconds patience);
  // Writes one request line (a line feed is added).
  bool send(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_input();
  // Makes the pipe of standard output hold `bytes` (rounded up to a page).
  bool set_output_capacity(int bytes);
  // Stops reading standard output, as a host that went away would.
  void close_output();

  // The next line of standard output without its line feed; nothing at end of
  // output, or when none arrives within `patience` (so a broken core fails the
  // test instead of hanging it).
  std::optional<std::string> read_line(std::chrono::milliseconds patience = kPatience);
  // The next line read as JSON; nothing when there was none or it is not JSON.
  std::optional<json::value> read_frame(std::chrono::milliseconds patience = kPatience);
  // Frames up to and including the first one `stop` accepts; a test failure
  // and the frames so far when a frame does not come in time.
  std::vector<json::value> frames_until(const std::function<bool(const json::value&)>& stop);
  // Everything left on standard output until it ends.
  std::string read_rest();

  // Waits for the exit: its status, 128 + the signal number, or -1 when the
  // core had to be killed after `patience`.
  int wait(std::chrono::milliseconds patience = kPatience);
  // Standard error as collected so far (all of it after wait()).
  std::string error_output();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string pending_;  // read from standard output, not yet returned
  bool output_ended_ = false;
  std::optional<int> status_;
  std::thread error_reader_;
  std::mutex error_mutex_;
  std::string error_text_;
};

// What a core that was given no input did, start to end.
struct CoreRun {
  int status = -1;
  std::string output, error;
};
CoreRun run_to_end(const std::filesystem::path& exe, const CoreLaunch& launch);

}  // namespace test_support
