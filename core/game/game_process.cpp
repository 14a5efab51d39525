/*
 * Starts a game in a process group of its own, reports how it ended, and kills or collects it.
 * spawn_game returns the pid with the read ends of both output pipes. wait_for_end reports the end
 * without reaping, so the pid stays taken until reap or kill_and_collect runs, and a group kill
 * before that can't hit an unrelated process.
 */
#include "core/game/game_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace minecraft {

// Closes the descriptor held so far and leaves -1 in the other object, so one owner remains.
// Without the self check, a move onto itself would close the descriptor it should keep.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The core's environment with the command's changes, in the core's order.
std::vector<std::string> game_environment(const GameCommand& command) {
  // Serves lookups by name only; the additions below follow the command's own list, which keeps
  // their order.
  std::map<std::string, std::optional<std::string>, std::less<>> changes(
      command.environment_changes.begin(), command.environment_changes.end());
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    if (changes.contains(name)) continue;
    out.emplace_back(text);
  }
  // A change without a value just removes. With A=1 inherited, a change of A to 2 drops A=1 above
  // and appends A=2 here.
  for (const auto& [name, value] : command.environment_changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The result points into `texts`, which must outlive it and stay unchanged until the spawn is
// done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The destructor releases both objects on each return path of spawn_game, errors included.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Result<SpawnedGame> spawn_game(const GameCommand& command) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  // Owned at once, so a failure to make the second pipe closes this pair.
  OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  // These calls return the error number instead of setting errno. The first failure is kept and
  // skips the later steps.
  int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!error) error = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (!error) error = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  if (!error && !command.working_dir.empty())
    error = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
  if (!error) error = posix_spawnattr_setpgroup(&setup.attributes, 0);
  // Signals the core ignores (a closed host pipe) must not stay ignored in the game.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (!error) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the game.
  if (!error) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (!error)
    error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                            POSIX_SPAWN_SETSIGMASK);
  if (error) return fail(os_error_text(error));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.arguments.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
  auto argv = pointers(argv_texts);
  auto env_texts = game_environment(command);
  auto envp = pointers(env_texts);

  // A bare name such as "java" is looked up on the search path.
  const bool bare_name = command.program.find('/') == std::string::npos;
  pid_t pid = 0;
  error = (bare_name ? ::posix_spawnp : ::posix_spawn)(&pid, command.program.c_str(), &setup.actions,
                                                       &setup.attributes, argv.data(), envp.data());
  if (error) return fail(os_error_text(error));
  // The write ends close on return, so readers get end of file once the game and its children have
  // closed theirs.
  return SpawnedGame{pid, std::move(out_read), std::move(err_read)};
}

boost::asio::awaitable<ProcessEnd> wait_for_end(pid_t pid) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ProcessEnd)>(
      [pid](auto handler) {
        // Fetched before the handler is moved into the thread. Posting to this executor resumes
        // the coroutine there and not on the waiting thread.
        auto executor = boost::asio::get_associated_executor(handler);
        // A game runs for hours: it gets a waiting thread of its own rather
        // than a thread of the runtime or of the blocking pool.
        std::thread([pid, handler = std::move(handler), executor]() mutable {
          siginfo_t info{};
          ProcessEnd end;
          int result;
          do {
            // WNOWAIT leaves the ended child as a zombie, so a reap must still follow.
            result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
          } while (result != 0 && errno == EINTR);
          // si_status is the exit code here and the signal number in the next branch: exit(3)
          // gives exited with 3, SIGKILL gives signalled with 9. If waitid fails, `end` keeps its
          // default.
          if (result == 0 && info.si_code == CLD_EXITED) {
            end = {ProcessEnd::Kind::exited, info.si_status};
          } else if (result == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
            end = {ProcessEnd::Kind::signalled, info.si_status};
          }
          boost::asio::post(executor, [handler = std::move(handler), end]() mutable {
            std::move(handler)(end);
          });
        }).detach();
      },
      boost::asio::use_awaitable);
}

// Blocks until the process has ended, then frees its pid, which must not be signalled afterwards.
// An error other than EINTR, such as ECHILD for a child already collected, ends the loop.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Must come before the child is reaped. The collecting runs on its own thread, so the caller
// doesn't wait for the process to go.
void kill_and_collect(pid_t pid) {
  ::kill(-pid, SIGKILL);
  std::thread([pid] { reap(pid); }).detach();
}

}  // namespace minecraft
