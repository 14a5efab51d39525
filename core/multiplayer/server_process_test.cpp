// The dedicated server's process and watcher against the stand-in server
// jar run by the real java.

#include "core/multiplayer/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "tests/support/run_task.h"
#include "tests/support/server_jar.h"
#include "tests/support/temp_dir.h"

namespace multiplayer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// A server folder as the preparation leaves it, for a jar of `plan`.
PreparedServer server_folder(const test_support::TempDir& dir,
                             const test_support::ServerJarPlan& plan) {
  write_file(dir / "server.jar", test_support::build_server_jar(plan));
  write_file(dir / "eula.txt", kEulaText);
  write_file(dir / "server.properties", "server-ip=127.0.0.1\nserver-port=0\nlevel-name=world\n");
  PreparedServer server;
  server.folder = dir.path();
  server.jar = dir / "server.jar";
  server.java = "java";
  // Shows up again as "JVM -Xmx512M" in the log that the first test checks.
  server.heap_mb = 512;
  return server;
}

// Waits for `path` to hold `text`, at most `limit`.
bool wait_for_file(const fs::path& path, std::string_view text, std::chrono::seconds limit) {
  // A steady clock keeps the limit right even when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole content must match, so a file that is only partly written is simply read again 20
    // ms later.
    if (read_file(path) == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServerWatcher, CopiesTheOutputSeesTheReadyLineStopsOnTheSignalAndSeesTheExit) {
  test_support::TempDir dir;
  PreparedServer server = server_folder(dir, {.ready_after = 200ms, .save_time = 300ms});
  // Content from before the launch, to show later that opening the log does not truncate it.
  write_file(dir / kConsoleLog, "earlier run\n");
  // The coroutine answers with the name of the step that failed, because gtest's ASSERT macros use
  // a plain return, which a coroutine does not allow.
  auto outcome = test_support::run_task([&]() -> boost::asio::awaitable<std::string> {
    auto launched = launch_server(server);
    if (!launched) co_return launched.error();
    auto [ready, ready_receiver] = watch(false);
    auto [finished, finished_receiver] = watch(false);
    auto [stop, stop_receiver] = one_shot();
    watch_server(co_await boost::asio::this_coro::executor, std::move(*launched), std::move(ready),
                 std::move(finished), std::move(stop_receiver));
    if (!co_await ready_receiver.wait_true(30s)) co_return "never ready";
    // Being ready must not end the watch: the server has to run on until the stop is fired.
    if (finished_receiver.value()) co_return "ended before the stop";
    stop.fire();
    if (!co_await finished_receiver.wait_true(30s)) co_return "did not end";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  // The file tells how the server was ended: "stop\n" for a command on its input, "term\n" for a
  // signal, as the last test shows.
  EXPECT_EQ(read_file(dir / "server-saved.txt"), "stop\n");

  const std::string log = read_file(dir / kConsoleLog);
  EXPECT_TRUE(log.starts_with("earlier run\n")) << log;  // appended to, never replaced
  // Covers the arguments, the standard error, which reaches the file without passing the watcher,
  // and bytes that are not valid UTF-8, which must come through unchanged.
  for (std::string_view line :
       {"JVM -Xmx512M\n", "JVM -Xms256M\n", "ARG nogui\n", "SERVER on stderr\n",
        "[ServerMain/INFO]: Starting minecraft server version fake\n", "BYTES \xff\xfe\n",
        "For help, type \"help\"\n", "[Server thread/INFO]: console: stop\n",
        "All dimensions are saved\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  // The watcher strips the carriage return before the newline.
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

TEST(ServerWatcher, AServerThatExitsEarlyEndsTheWatchWithoutReady) {
  test_support::TempDir dir;
  PreparedServer server = server_folder(dir, {.exit_early = 4});
  auto outcome = test_support::run_task([&]() -> boost::asio::awaitable<std::string> {
    auto launched = launch_server(server);
    if (!launched) co_return launched.error();
    auto [ready, ready_receiver] = watch(false);
    auto [finished, finished_receiver] = watch(false);
    // The sender is kept alive but not fired, so the watch ends through the exit of the process
    // and not through a stop.
    auto [stop, stop_receiver] = one_shot();
    watch_server(co_await boost::asio::this_coro::executor, std::move(*launched), std::move(ready),
                 std::move(finished), std::move(stop_receiver));
    if (!co_await finished_receiver.wait_true(30s)) co_return "did not end";
    // The ready sender goes with the watcher's frame. A closed receiver that still holds false
    // tells a waiter that ready will not come.
    if (ready_receiver.value() || !ready_receiver.closed()) co_return "ready, or still watched";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
}

TEST(ServerWatcher, AServerNobodyWatchesIsAskedToSaveAndStop) {
  // One round for each branch of let_go: the command on the input, and the signal when there is no
  // input.
  for (bool with_input : {true, false}) {
    test_support::TempDir dir;
    PreparedServer server = server_folder(dir, {.ready_after = 100ms, .save_time = 100ms});
    auto launched = launch_server(server);
    ASSERT_TRUE(launched) << launched.error();
    // Its group: the server leads a group of its own.
    EXPECT_EQ(::getpgid(launched->pid), launched->pid);
    // Ready, so its shutdown hook and console reader are in place.
    std::string seen;
    // No watcher drains the pipe here, so the test reads it itself. The text is gathered in `seen`
    // because the mark may be split between two reads; the end of the output or an error stops the
    // loop.
    for (int i = 0; i < 1000 && seen.find("Done (") == std::string::npos; ++i) {
      char chunk[4096];
      const ssize_t got = ::read(launched->output.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(got));
    }
    const pid_t pid = launched->pid;
    // In the round without input the pipe stays open in `launched`, so the server sees no end of
    // input and only the signal can end it.
    let_go(pid, with_input ? std::move(launched->input) : platform::FileDescriptor());
    EXPECT_TRUE(wait_for_file(dir / "server-saved.txt", with_input ? "stop\n" : "term\n", 30s))
        << with_input;
    // Collected in the background: the process id goes away.
    bool gone = false;
    // At most 500 tries of 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
      // Signal 0 only asks whether the process exists. An exited process that nobody has collected
      // still exists for it, so a failure here shows that the reaping took place.
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << with_input;
  }
}

}  // namespace
}  // namespace multiplayer
