/*
 * Runs a helper program up to a time limit and returns how it ended with what it wrote. Pipes and
 * spawn settings come first, then the spawn, then a poll loop drains both pipes until end of file,
 * and finally the child's exit is awaited. One deadline covers the draining and the waiting
 * together. The child's process group is killed before the child is reaped, because the group is
 * addressed through the child's pid.
 */
#include "core/game/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace minecraft {

namespace {

// Owns one descriptor, with -1 for none. Copies are deleted because a second owner would close the
// number again, by then perhaps another file's.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both objects must be empty on entry, since their old values are overwritten without a close.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// The caller's environment without the named variables.
std::vector<char*> environment_without(std::span<const std::string_view> removed) {
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool drop = false;
    // The '=' must follow the name directly, so removing JAVA keeps JAVA_HOME=/x: the character at
    // index 4 is '_'.
    for (std::string_view name : removed)
      drop = drop || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    if (!drop) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  return environment;
}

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

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copy without close-on-exec, so the child keeps 1 and 2 while the original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // Zero makes the child's pid the id of its new group, which stop_group relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<char*> environment = environment_without(options.removed_variables);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A write end left open here would keep read from ever reporting end of file.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return run;
  run.started = true;

  // Clamped at 0, because poll takes a negative timeout as no limit.
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };

  char buffer[16384];
  Fd* streams[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&run.standard_output, &run.standard_error};
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    // Maps a poll slot back to its stream: once standard output has closed, standard error sits in
    // slot 0 and owner[0] is 1.
    int owner[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->fd < 0) continue;
      fds[count] = {streams[i]->fd, POLLIN, 0};
      owner[count++] = i;
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (fds[k].revents == 0) continue;
      int i = owner[k];
      ssize_t got = ::read(streams[i]->fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        streams[i]->reset();
        continue;
      }
      // Reading goes on past the cap so the child doesn't block on a full pipe. With a cap of 100
      // and 90 bytes stored, a read of 50 adds 10.
      std::size_t room = capture_cap - std::min(capture_cap, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }

  while (!run.timed_out) {
    // Peek without reaping: the leader's pid keeps naming its group until it
    // is reaped, so helpers it left behind can be stopped safely.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed si_pid tells the
    // two cases apart.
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace minecraft
