/*
 * Runs real shell scripts under `supervise` and checks what is captured, how the run ends and
 * which processes survive it. `start` spawns a script in its own group with both streams piped,
 * and `watch` drives the coroutine to its result. Processes killed with the group vanish a little
 * later, so `ends_within` polls /proc instead of looking once.
 */
#include "core/process/supervised_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/run_task.h"

namespace process {
namespace {

using namespace std::chrono_literals;

platform::SpawnedProcess start(const std::string& script) {
  auto spawned = platform::spawn({.program = "/bin/sh",
                                  .arguments = {"-c", script},
                                  .standard_output = platform::StandardStream::pipe(),
                                  .standard_error = platform::StandardStream::pipe(),
                                  .own_process_group = true});
  EXPECT_TRUE(spawned);
  return std::move(*spawned);
}

Supervised watch(platform::SpawnedProcess process, Supervision supervision = {}) {
  return test_support::run_task(supervise(process.pid, std::move(process.standard_output),
                                          std::move(process.standard_error), supervision));
}

// Whether `pid` still runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain spaces or ")", so the state
  // letter is found from the last one: in "12 (sh) S 1" it is two characters further on.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(Supervise, KeepsTheFirstBytesOfEachStreamAndTheExitStatus) {
  // 40000 bytes exceed the default cap of 32768, so the first 32768 are kept and the rest is only
  // drained.
  Supervised run = watch(start("head -c 40000 /dev/zero | tr '\\0' a; echo err >&2; exit 3"));
  EXPECT_EQ(run.end, Supervised::End::exited);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.wait_status, 3 << 8);
  EXPECT_EQ(run.standard_output, std::string(32768, 'a'));
  EXPECT_EQ(run.standard_error, "err\n");

  Supervised killed = watch(start("kill -9 $$"));
  EXPECT_EQ(killed.exit_status, -1);
  EXPECT_NE(killed.wait_status, 0);
}

TEST(Supervise, TheGroupDiesWithTheScript) {
  // The script prints the background process's pid and exits at once. That process still holds the
  // pipes, so they close within the capture window only because the group is killed.
  platform::SpawnedProcess process = start("sleep 30 & echo $!");
  Supervised run = watch(std::move(process));
  pid_t background = std::stoi(run.standard_output);
  EXPECT_TRUE(ends_within(background, 2s));
}

TEST(Supervise, AProcessThatLeftTheGroupHoldingThePipesEmptiesBothOutputs) {
  auto started = std::chrono::steady_clock::now();
  // `setsid` takes the sleeper out of the group, beyond the reach of the kill, while it keeps both
  // pipes open. The script waits for the marker file so that it cannot exit before that has
  // happened. "before" was written, but with the streams still open after 300 ms both outputs
  // count as empty.
  Supervised run = watch(start("echo before; m=$(mktemp -u); "
                               "setsid sh -c \"touch $m; exec sleep 5\" & "
                               "while [ ! -e $m ]; do sleep 0.01; done; rm -f $m; exit 0"),
                         {.capture_window = 300ms});
  EXPECT_EQ(run.end, Supervised::End::exited);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Supervise, TheLimitAndTheCancelStopTheGroupAfterTheStopHook) {
  bool hooked = false;
  platform::SpawnedProcess sleeper = start("sleep 30");
  pid_t pid = sleeper.pid;
  // The hook records whether the child is still alive, which proves that it runs before the kill.
  Supervised timed = test_support::run_task(
      supervise(sleeper.pid, std::move(sleeper.standard_output), std::move(sleeper.standard_error),
                {.time_limit = 200ms}, [&] { hooked = alive(pid); }));
  EXPECT_EQ(timed.end, Supervised::End::timed_out);
  EXPECT_TRUE(hooked);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    cancel->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  Supervised cancelled = watch(start("sleep 30"), {.cancel = cancel});
  setter.join();
  EXPECT_EQ(cancelled.end, Supervised::End::cancelled);
  // 200 ms until the flag is set, up to 120 ms until the next look at it, and 200 ms of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms + 120ms + 200ms);
}

TEST(Supervise, ADroppedWatchLeavesNoChild) {
  platform::SpawnedProcess process = start("sleep 30");
  pid_t pid = process.pid;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        supervise(pid, std::move(process.standard_output), std::move(process.standard_error), {}),
        boost::asio::detached);
    // Long enough for the watch to start and suspend. Destroying the context then destroys the
    // suspended coroutine, and its group leader object kills the group.
    io.run_for(100ms);
  }
  EXPECT_TRUE(ends_within(pid, 2s));
}

}  // namespace
}  // namespace process
