#pragma once
// The game as a child process: started as the leader of its own process
// group with its output on two pipes, ended through its group, and waited
// for without being reaped until the caller has let go of its process id.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

namespace game::launch {

struct GameCommand {
  std::string program;                 // a path, or a bare name looked up on the search path
  std::vector<std::string> arguments;  // after the program name
  // Variables to set (a value) or to remove (nothing); every other variable
  // of the core is passed on.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  std::filesystem::path working_dir;
};

struct SpawnedGame {
  pid_t pid = 0;  // also the id of its process group
  platform::FileDescriptor standard_output;
  platform::FileDescriptor standard_error;
};

// Starts the command with standard output and standard error on pipes and
// standard input on the null device (the core's own input is the host's
// request stream, which a game must never read). `mark`, when given, is
// handed to the game, whose lock on it then ends with the game. The error is
// the system's.
Result<SpawnedGame> spawn_game(const GameCommand& command, int mark = -1);

struct ProcessEnd {
  enum class Kind { exited, signalled, wait_failed };
  Kind kind = Kind::wait_failed;
  int code = 0;  // exit code or signal number
};

// Waits, without holding a thread of the tasks' runtime, until the child has
// ended, and leaves it unreaped: its process id (and so its group id) cannot
// be taken by another process until reap() is called.
boost::asio::awaitable<ProcessEnd> wait_for_end(pid_t pid);

// Collects an ended child (see wait_for_end).
void reap(pid_t pid);

// Kills the whole group of a game that must not outlive a failed launch and
// collects it in the background.
void kill_and_collect(pid_t pid);

}  // namespace game::launch
