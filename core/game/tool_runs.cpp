/*
 * Starts outside programs with posix_spawn and collects how they end. `output` connects the
 * child's standard output and error to pipes, reads both until they close and then reaps the
 * child; `run_quietly` sends them to /dev/null, waits against a deadline and kills the child once
 * it has passed. The small classes at the top release descriptors and spawn actions on every
 * return path.
 */
#include "core/game/tool_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tool_runs {

namespace {

// Owns one descriptor; -1 stands for none. Moving leaves -1 behind, so a descriptor is closed
// once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The array holds pointers into `program` and `args`, not copies, so both must stay alive and
// unchanged until the spawn call returns.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A child ended by a signal counts as -1, which `output` treats like any other non-zero status. An
// interrupted wait is started again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits at most `limit` for the child to end; true when it did (and is reaped).
bool wait_within(pid_t pid, std::chrono::milliseconds limit, int& exit_status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd becomes readable when the process ends, so poll can sleep for the whole time left.
  // Where the call fails the descriptor is -1 and the loop falls back to short sleeps of at most
  // 10 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (done < 0 && errno != EINTR) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd.get() >= 0) {
      pollfd wait{pidfd.get(), POLLIN, 0};
      ::poll(&wait, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  bool need_success) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; the dup2 copies on 1 and 2 do not
  // carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  Fd err_read(err[0]), err_write(err[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  auto argv = argv_of(program, args);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  // The parent must give up its write ends: while one is open its pipe never reports an end and
  // the loop below would not finish.
  out_write.reset();
  err_write.reset();

  // Both streams are drained together so a chatty standard error cannot stall the tool.
  std::string text;
  char buffer[4096];
  pollfd streams[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& stream : streams) {
      if (stream.fd < 0 || !(stream.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes it.
        stream.fd = -1;
        --open_streams;
        continue;
      }
      if (stream.fd == out_read.get()) text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // wait_for stands first so that the child is reaped even when its status does not matter.
  if (wait_for(pid) != 0 && need_success) return std::nullopt;
  return text;
}

TrialRun run_quietly(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder,
                     std::span<const std::string_view> removed_variables,
                     std::chrono::milliseconds limit) {
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool removed = false;
    // A name matches only when = follows it, so removing JAVA leaves JAVA_HOME in place.
    for (std::string_view name : removed_variables)
      if (text.size() > name.size() && text.substr(0, name.size()) == name &&
          text[name.size()] == '=')
        removed = true;
    if (!removed) environment.push_back(*entry);
  }
  environment.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  // The folder is changed in the child alone; the caller's own working directory stays.
  posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());
  auto argv = argv_of(program, args);
  pid_t pid = 0;
  TrialRun run;
  if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environment.data()) !=
      0)
    return run;
  run.started = true;
  if (wait_within(pid, limit, run.exit_status)) {
    run.finished = true;
    return run;
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child. Its status is ignored, so the run keeps finished false and exit_status
  // -1.
  wait_for(pid);
  return run;
}

}  // namespace tool_runs
