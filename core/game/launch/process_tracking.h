#pragma once
// A started game is tracked by three tasks: two copy its output streams into
// the game log, and one waits for its end, cleans up and announces it.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/accounts/skin_session.h"
#include "core/game/launch/game_process.h"

namespace state {
class App;
}

namespace game::launch {

inline constexpr std::size_t kLogChunkBytes = 8192;
inline constexpr std::size_t kLogStreamCap = 1 << 20;
inline constexpr std::chrono::seconds kPipeJoinLimit{2};

// The argument file of a run holds the access token: it is removed once the
// game no longer needs it, whichever of its users gets there first.
class ArgumentFile {
 public:
  explicit ArgumentFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Removes the file the first time it is called; failures are ignored.
  void remove();

 private:
  std::filesystem::path path_;
  std::atomic<bool> removed_{false};
};

// Lets the exit watcher wait a limited time for a log-pipe task.
class PipeTask {
 public:
  explicit PipeTask(const boost::asio::any_io_executor& executor);
  ~PipeTask();
  void finished();
  // Returns when the task has finished or `limit` has passed.
  boost::asio::awaitable<void> join(std::chrono::steady_clock::duration limit);

 private:
  struct Signal;
  std::unique_ptr<Signal> signal_;
};

// Appends what the game writes on one stream to the game log (never creating
// it), at most 1 MiB plus one chunk per stream, and keeps draining the stream
// until the game closes it. The first output of the game shows that it has
// read its arguments, so the argument file goes then.
boost::asio::awaitable<void> pipe_log(platform::FileDescriptor stream,
                                      std::filesystem::path log_path,
                                      std::shared_ptr<ArgumentFile> argument_file,
                                      std::shared_ptr<PipeTask> done);

// Starts pipe_log as a detached task and gives back its handle.
std::shared_ptr<PipeTask> start_pipe_log(const boost::asio::any_io_executor& executor,
                                         platform::FileDescriptor stream,
                                         std::filesystem::path log_path,
                                         std::shared_ptr<ArgumentFile> argument_file);

struct WatchedGame {
  pid_t pid = 0;
  std::shared_ptr<ArgumentFile> argument_file;  // none without one
  std::shared_ptr<PipeTask> standard_output;
  std::shared_ptr<PipeTask> standard_error;
  std::shared_ptr<const state::App> app;
  std::string instance_id;
  bool restore_window = false;
  bool offline_mode = false;
  std::uint64_t started_at = 0;  // milliseconds since 1970
  std::optional<accounts::Session> skin_session;
};

// The exit watcher: waits for the end, marks the running-game entry as
// exited before the process is collected (so a stop can never reach a
// reused process group), removes the argument file, joins the pipes for up
// to 2 s each, restores the launcher when asked, has a failure report made,
// then frees the entry and emits "game-exit". Until then the instance counts
// as running, so a new launch cannot clear the stop request or truncate the
// log this run's report reads. The skin session ends last.
boost::asio::awaitable<void> watch_exit(WatchedGame game);

// Enters every game that outlived the core that started it into the
// running-game table, and has each one's entry freed, and "game-exit"
// emitted with no code, once its mark shows that it has ended.
void track_outlived_games(std::shared_ptr<const state::App> app,
                          const boost::asio::any_io_executor& executor);

}  // namespace game::launch
