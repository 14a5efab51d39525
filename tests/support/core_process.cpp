#include "tests/support/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/state/strict_json.h"

extern char** environ;

namespace test_support {
namespace {

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

std::vector<std::string> environment_for(const CoreLaunch& launch) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!launch.env.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : launch.env)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

}  // namespace

CoreProcess::CoreProcess(const std::filesystem::path& exe, const CoreLaunch& launch) {
  // Writing to a core that has gone must fail with EPIPE here, not end the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!launch.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());

  std::vector<std::string> args = {exe.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_for(launch);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The core starts with the broken-pipe signal at its default, as under the
  // desktop host, although this process ignores it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  int spawned = posix_spawn(&pid_, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (spawned != 0) {
    close(input_);
    close(output_);
    close(error_);
    throw std::runtime_error(std::string("cannot start the core: ") + std::strerror(spawned));
  }
  error_reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(error_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(error_mutex_);
      error_text_.append(buffer, static_cast<std::size_t>(got));
    }
  });
}

CoreProcess::~CoreProcess() {
  close_input();
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (error_reader_.joinable()) error_reader_.join();
  close_output();
  if (error_ >= 0) close(error_);
}

bool CoreProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (input_ < 0) return false;
    ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void CoreProcess::close_input() {
  if (input_ >= 0) close(std::exchange(input_, -1));
}

void CoreProcess::close_output() {
  if (output_ >= 0) close(std::exchange(output_, -1));
  output_ended_ = true;
}

std::optional<std::string> CoreProcess::read_line(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (output_ended_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      output_ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<json::value> CoreProcess::read_frame(std::chrono::milliseconds patience) {
  auto line = read_line(patience);
  if (!line) return std::nullopt;
  auto frame = json_strict::parse(*line);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::string CoreProcess::read_rest() {
  std::string rest;
  while (auto line = read_line()) rest += *line + "\n";
  rest += std::exchange(pending_, {});
  return rest;
}

int CoreProcess::wait(std::chrono::milliseconds patience) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = -1;
      if (error_reader_.joinable()) error_reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (error_reader_.joinable()) error_reader_.join();
  return *status_;
}

std::string CoreProcess::error_output() {
  std::lock_guard lock(error_mutex_);
  return error_text_;
}

CoreRun run_to_end(const std::filesystem::path& exe, const CoreLaunch& launch) {
  CoreProcess core(exe, launch);
  core.close_input();
  CoreRun run;
  run.output = core.read_rest();
  run.status = core.wait();
  run.error = core.error_output();
  return run;
}

}  // namespace test_support
