/*
 * Runs a program to its end or to a time limit and returns what it printed. It reads both pipes
 * together until they close, then waits for the leader to exit, then kills the whole group and
 * only after that reaps the leader. One deadline, set before the start, covers both the reading
 * and the waiting. Output read before the limit is kept even when the run times out.
 */
#include "core/process/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "platform/spawn.h"

namespace process {

namespace {

void stop_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const RunOptions& options) {
  const std::size_t capture_cap = options.capture_cap;
  CapturedRun run;
  if (argv.empty()) return run;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  platform::SpawnRequest request{.program = argv[0],
                                 .arguments = {argv.begin() + 1, argv.end()},
                                 .working_dir = options.folder,
                                 .standard_output = platform::StandardStream::pipe(),
                                 .standard_error = platform::StandardStream::pipe(),
                                 .own_process_group = true};
  for (std::string_view name : options.removed_variables)
    request.environment_changes.emplace_back(std::string(name), std::nullopt);
  auto spawned = platform::spawn(request);
  if (!spawned) return run;
  run.started = true;
  const pid_t pid = spawned->pid;

  auto remaining_ms = [&] {
    // Rounds down, so less than a whole millisecond left already counts as the limit reached.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };

  char buffer[16384];
  platform::FileDescriptor* streams[2] = {&spawned->standard_output, &spawned->standard_error};
  // With combined output both entries point at one string, so the cap covers the two streams
  // together.
  std::string* sinks[2] = {&run.standard_output,
                           options.combined_output ? &run.standard_output : &run.standard_error};
  while (streams[0]->valid() || streams[1]->valid()) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    // Closed streams are left out of fds, so owner leads from a slot there back to its stream.
    int owner[2];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]->valid()) continue;
      fds[count] = {streams[i]->get(), POLLIN, 0};
      owner[count++] = i;
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (fds[k].revents == 0) continue;
      int i = owner[k];
      ssize_t got = platform::retry_on_eintr(
          [&] { return ::read(streams[i]->get(), buffer, sizeof buffer); });
      if (got <= 0) {
        streams[i]->reset();
        continue;
      }
      // Reading goes on past the cap, since a full pipe would block the program. With a cap of 5,
      // "0123456789" leaves "01234".
      std::size_t room = capture_cap - std::min(capture_cap, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  // Closed pipes do not mean that the program has ended, so its exit is awaited separately.
  while (!run.timed_out) {
    // Peek without reaping: the leader's pid keeps naming its group until it
    // is reaped, so helpers it left behind can be stopped safely.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      run.exited = info.si_code == CLD_EXITED;
      run.exit_code = run.exited ? info.si_status : -1;
      break;
    }
    if (remaining_ms() == 0)
      run.timed_out = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop_group(pid);
  (void)platform::reap(pid);
  return run;
}

}  // namespace process
