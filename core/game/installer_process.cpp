/*
 * Runs a Java installer as a child process and reports how it ended together with what it printed.
 * run_installer builds the pipes, arguments and environment, spawns the child in a process group
 * of its own, then runs two drains and wait_for side by side until all three are done. The wait
 * polls for exit, cancellation and the time limit, and kills the group when it has to stop early.
 * The descriptor and child wrappers release what they own on every way out of the coroutine.
 */
#include "core/game/installer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <string_view>
#include <vector>

#include "core/game/loader_installers.h"
#include "core/game/sentences.h"
#include "core/state/runtime.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

extern char** environ;

namespace loaders {
namespace {

// Variables that would change how the installer's Java starts or links.
constexpr std::string_view kRemovedVariables[] = {
    "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH", "DYLD_LIBRARY_PATH",
    "DYLD_FALLBACK_LIBRARY_PATH",
};

// Filters a copy of the environment instead of unsetting variables, because environ belongs to the
// whole process and other threads may be reading it.
std::vector<std::string> installer_environment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // Names are compared whole, so CLASSPATH is dropped while CLASSPATH_EXTRA stays. An entry
    // without '=' counts as all name, since find then returns npos.
    std::string_view name = text.substr(0, text.find('='));
    bool removed = false;
    for (std::string_view variable : kRemovedVariables) removed = removed || name == variable;
    if (!removed) variables.emplace_back(text);
  }
  return variables;
}

// Sole owner of one descriptor, where -1 means it owns nothing. Declaring the move constructor
// rules out copies, which would close the same number twice.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // The field becomes -1 before the close, so a later reset or the destructor cannot close a
    // number that has since been given to another file.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// The installer's process: its whole group is killed and the child reaped
// when the owner lets go without having seen it end.
class InstallerChild {
 public:
  explicit InstallerChild(pid_t pid) : pid_(pid) {}
  InstallerChild(const InstallerChild&) = delete;
  ~InstallerChild() {
    if (!reaped_) kill_and_reap();
  }
  pid_t pid() const { return pid_; }
  void mark_reaped() { reaped_ = true; }
  // Must run before the child is reaped, since its pid may be reused afterwards. The negative pid
  // signals the whole group, and the second kill reaches the child even if no group has that id.
  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the child is collected, starting over when a signal interrupts the wait, so
    // that no zombie is left behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// One of the two is set: the exit status when the child ended by itself, or the reason it was
// stopped.
struct Waited {
  std::optional<int> exit_status;
  std::optional<std::string> stopped;
};

asio::awaitable<Waited> wait_for(InstallerChild& child, const InstallerRun& run) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed once, so the time limit covers the whole wait and does not start again with each poll.
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  while (true) {
    int status = 0;
    // The exit is checked before the cancel flag and the deadline, so a child that has already
    // finished is reported with its status even if either of them has also come due.
    pid_t ended = ::waitpid(child.pid(), &status, WNOHANG);
    if (ended == child.pid()) {
      child.mark_reaped();
      // A child ended by a signal has no exit code and is reported as -1.
      co_return Waited{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::nullopt};
    }
    std::optional<std::string> stop;
    if (ended < 0 && errno != EINTR)
      stop = last_os_error();
    else if (run.cancel && run.cancel->load())
      stop = std::string(kInstallerCancelled);
    else if (std::chrono::steady_clock::now() >= deadline)
      stop = std::string(kInstallerTimedOut);
    if (stop) {
      child.kill_and_reap();
      co_return Waited{std::nullopt, std::move(stop)};
    }
    auto left = deadline - std::chrono::steady_clock::now();
    // Sleeps for the shorter span: with a 200 ms poll and 50 ms left it wakes after 50 ms. If the
    // deadline has just passed, the timer fires at once and the next round stops the child.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(run.cancel_poll, left));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Reads until end of file even when the cap is reached, as a child writing to a full pipe would
// block. The tail is what survives: with a cap of 10, 8 bytes kept and 5 more read, the oldest 3
// are erased.
std::string drain(int fd, std::size_t cap) {
  std::string kept;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    kept.append(buffer, static_cast<std::size_t>(got));
    if (kept.size() > cap) kept.erase(0, kept.size() - cap);
  }
  return kept;
}

asio::awaitable<Result<InstallerOutcome>> run_installer(InstallerRun run) {
  // Both pipes are close-on-exec, so the installer inherits just the copies that dup2 makes as its
  // descriptors 1 and 2.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return fail(minecraft::fill(kCannotRunInstaller, {last_os_error()}));
  FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return fail(minecraft::fill(kCannotRunInstaller, {last_os_error()}));
  FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> arguments = {run.java.string(), "-Djava.awt.headless=true", "-jar",
                                        run.installer.string(), "--installClient", run.root.string()};
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn. The null at the end is required, as it is for envp.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = installer_environment();
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The core's own standard input carries the host's requests: an installer
  // that read it would take them, so it reads from nothing instead.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, run.root.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a new group whose id is its own pid, which is what lets InstallerChild
  // signal -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  // A bare "java" (the system's, found on the search path) is looked up like a shell would.
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The spawn call returns its error number directly and does not report through errno.
  if (spawned != 0) co_return fail(minecraft::fill(kCannotRunInstaller, {os_error_text(spawned)}));
  InstallerChild child(pid);
  // The parent's write ends have to be closed here: while they are open, the drains would never
  // see end of file.
  out_write.reset();
  err_write.reset();

  const int out_fd = out_read.get(), err_fd = err_read.get();
  auto drain_out = [out_fd] { return drain(out_fd); };
  auto drain_err = [err_fd] { return drain(err_fd); };
  auto out_task = runtime::blocking(std::move(drain_out));
  auto err_task = runtime::blocking(std::move(drain_err));
  auto wait_task = wait_for(child, run);
  // All three run at the same time. Waiting for the exit before reading could hang, with the child
  // stuck on a full pipe.
  auto together = std::move(out_task) && std::move(err_task) && std::move(wait_task);
  auto [out, err, waited] = co_await std::move(together);
  co_return InstallerOutcome{waited.exit_status, std::move(waited.stopped), out + err};
}

}  // namespace loaders
