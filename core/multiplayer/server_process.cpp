/*
 * Starts a java server with its input and output on pipes, then follows it in a coroutine that
 * splits the output into lines for the log until the pipe ends. That coroutine next closes the
 * input, waits for the process, reaps it and only then reports the exit. A second coroutine runs
 * beside it to write the stop command, since the first is busy reading; the two share the input
 * descriptor under a mutex. Failed launches end in let_go, which needs no watcher.
 */
#include "core/multiplayer/server_process.h"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/owned_tasks.h"
#include "core/game/launch/game_process.h"
#include "platform/spawn.h"

namespace asio = boost::asio;

namespace multiplayer {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// A line longer than this is written as it stands, so a server that never
// ends its lines cannot make the watcher hold its whole output.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// The server's input, shared by the stop and the end of the output.
struct Input {
  // Held during the write as well, so close() cannot release the descriptor while a stop is still
  // being written to it. A stop that comes after close() finds it invalid and does nothing.
  std::mutex mutex;
  platform::FileDescriptor descriptor;

  void send_stop() {
    std::lock_guard hold(mutex);
    if (descriptor.valid()) (void)platform::write_all(descriptor.get(), kStopCommand);
  }
  void close() {
    std::lock_guard hold(mutex);
    descriptor.reset();
  }
};

// Output lines into console.log, and the ready mark.
struct Lines {
  // Borrowed, like `ready`: both belong to the watcher's coroutine frame, which outlives this
  // object.
  int log = -1;
  const WatchSender* ready = nullptr;
  // The bytes after the last newline, kept until a later chunk completes the line.
  std::string pending;

  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string out(text);
    out += '\n';
    // A failed write loses this line only; the output is still read to its end.
    (void)platform::write_all(log, out);
    // Ready once the line that says so is in the log: whoever hears of the
    // running server finds it there.
    if (text.find(kReadyMark) != std::string_view::npos) ready->set(true);
  }
  // With "ab" pending and "c\nde\nf" arriving, this writes "abc" and "de" and keeps "f". The
  // written part is erased once after the loop, because the views handed to line() point into
  // `pending`.
  void add(std::string_view bytes) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      line(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      line(pending);
      pending.clear();
    }
  }
  void end() {
    if (!pending.empty()) line(pending);
    pending.clear();
  }
};

asio::awaitable<void> send_stop_when_asked(OneShotReceiver stop, WatchReceiver output_ended,
                                           std::shared_ptr<Input> input) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first wait to finish cancels the other, and index 0 is the stop. Ten years stand for no
  // limit; the end of the output is what lets this coroutine finish when no stop comes.
  auto first = co_await (stop.wait() || output_ended.wait_true(std::chrono::hours(24 * 365 * 10)));
  // A fired stop and a sender gone without firing both mean: save and stop.
  if (first.index() == 0) input->send_stop();
}

asio::awaitable<void> watch_until_exit(LaunchedServer server, WatchSender ready,
                                       WatchSender finished, OneShotReceiver stop) {
  auto executor = co_await asio::this_coro::executor;
  auto input = std::make_shared<Input>();
  input->descriptor = std::move(server.input);
  auto [output_ended, ended_receiver] = multiplayer::watch(false);
  base::spawn_owned(executor,
                    send_stop_when_asked(std::move(stop), std::move(ended_receiver), input));

  // The stream descriptor takes over ownership, hence release(): otherwise two owners would close
  // the same descriptor.
  asio::posix::stream_descriptor reader(executor, server.output.release());
  Lines lines{server.log.get(), &ready, {}};
  std::array<char, kChunkBytes> chunk;
  for (;;) {
    // as_tuple turns the end of the pipe into an error value instead of an exception, so the steps
    // after the loop still run.
    auto [error, size] =
        co_await reader.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (size > 0) lines.add(std::string_view(chunk.data(), size));
    if (error) break;
  }
  lines.end();
  output_ended.set(true);
  input->close();

  (void)co_await game::launch::wait_for_end(server.pid);
  game::launch::reap(server.pid);
  // Set last, so whoever sees it knows the output was read to its end and the process reaped.
  finished.set(true);
}

}  // namespace

Result<LaunchedServer> launch_server(const PreparedServer& server) {
  const std::filesystem::path log_path = server.folder / kConsoleLog;
  LaunchedServer launched;
  // Opened before the process is started, so a log that cannot be opened leaves no server behind.
  // O_APPEND puts each write at the current end of the file, which the server's standard error
  // also writes to; O_NOFOLLOW refuses a symbolic link at this path.
  launched.log.reset(
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!launched.log.valid()) return fail(base::last_os_error());

  auto spawned = platform::spawn({.program = server.java,
                                  .arguments = {"-Xmx" + std::to_string(server.heap_mb) + "M",
                                                "-Xms256M", "-jar", server.jar.string(), "nogui"},
                                  .working_dir = server.folder,
                                  .standard_input = platform::StandardStream::pipe(),
                                  .standard_output = platform::StandardStream::pipe(),
                                  .standard_error = platform::StandardStream::to_file(log_path),
                                  .own_process_group = true});
  if (!spawned)
    return fail(std::string(kServerCannotStart) + base::os_error_text(spawned.error().code));
  launched.pid = spawned->pid;
  if (!spawned->standard_input.valid()) {
    // With no input to write to, let_go falls back to SIGTERM.
    let_go(launched.pid, {});
    return fail(std::string(kNoServerInput));
  }
  if (!spawned->standard_output.valid()) {
    let_go(launched.pid, std::move(spawned->standard_input));
    return fail(std::string(kNoServerOutput));
  }
  launched.input = std::move(spawned->standard_input);
  launched.output = std::move(spawned->standard_output);
  return launched;
}

// The negative pid signals the whole process group, so the process must lead its own group, as
// launch_server arranges. A pid of 0 would signal the launcher's own group instead.
void let_go(pid_t pid, platform::FileDescriptor input) {
  if (input.valid()) {
    (void)platform::write_all(input.get(), kStopCommand);
  } else {
    ::kill(-pid, SIGTERM);
  }
  platform::reap_in_background(pid);
}

// Returns at once. Everything is moved into the coroutine's parameters, so the watch refers to
// nothing of the caller's.
void watch_server(asio::any_io_executor executor, LaunchedServer server, WatchSender ready,
                  WatchSender finished, OneShotReceiver stop) {
  base::spawn_owned(executor, watch_until_exit(std::move(server), std::move(ready),
                                               std::move(finished), std::move(stop)));
}

}  // namespace multiplayer
