/*
 * Starts a program with all three standard streams on pipes and lets a test talk to it line by
 * line. Standard output is read on the caller's thread through the pending_ buffer, while a second
 * thread collects standard error under a mutex. Once the process is reaped, status_ holds the
 * result, which keeps wait() and the destructor from waiting for the same pid twice.
 */
#include "tests/support/core_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/base/strict_json.h"
#include "platform/spawn.h"

namespace test_support {

CoreProcess::CoreProcess(const std::filesystem::path& exe, const CoreLaunch& launch) {
  // Writing to a core that has gone must fail with EPIPE here, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // The core starts with every signal at its default, as under the desktop
  // host, although this process ignores the broken-pipe signal.
  platform::SpawnRequest request{.program = exe.string(),
                                 .arguments = launch.args,
                                 .environment_changes = {launch.env.begin(), launch.env.end()},
                                 .working_dir = launch.working_dir,
                                 .standard_input = platform::StandardStream::pipe(),
                                 .standard_output = platform::StandardStream::pipe(),
                                 .standard_error = platform::StandardStream::pipe()};
  auto spawned = platform::spawn(request);
  if (!spawned)
    throw std::runtime_error(std::string("cannot start the core: ") +
                             std::strerror(spawned.error().code));
  pid_ = spawned->pid;
  // release() hands the descriptors over, so from here on this class has to close them.
  input_ = spawned->standard_input.release();
  output_ = spawned->standard_output.release();
  error_ = spawned->standard_error.release();
  // Standard error is drained all the time, as a core writing to a full pipe would block.
  error_reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t got =
          platform::retry_on_eintr([&] { return ::read(error_, buffer, sizeof buffer); });
      if (got <= 0) break;
      std::lock_guard lock(error_mutex_);
      error_text_.append(buffer, static_cast<std::size_t>(got));
    }
  });
}

// The kill comes before the join because the reader ends only when the pipe's writing end is
// closed. error_ is closed after the join, so the thread is never left reading a closed
// descriptor.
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
  return input_ >= 0 && platform::write_all(input_, bytes);
}

std::size_t CoreProcess::offer(std::string_view bytes, std::chrono::milliseconds patience) {
  if (input_ < 0) return 0;
  const int flags = fcntl(input_, F_GETFL);
  // Non-blocking mode lasts for this call only; write() relies on the old flags being put back.
  fcntl(input_, F_SETFL, flags | O_NONBLOCK);
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const ssize_t wrote = ::write(input_, bytes.data() + taken, bytes.size() - taken);
    if (wrote > 0) {
      taken += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) break;
    // The pipe is full. The patience starts anew after every successful write: offering 100000
    // bytes to a pipe that holds 65536 and is not read takes 65536, waits once and returns that
    // count.
    pollfd room{input_, POLLOUT, 0};
    const int polled = poll(&room, 1, static_cast<int>(patience.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
  }
  fcntl(input_, F_SETFL, flags);
  return taken;
}

bool CoreProcess::set_output_capacity(int bytes) {
  return output_ >= 0 && fcntl(output_, F_SETPIPE_SZ, bytes) >= 0;
}

void CoreProcess::close_input() {
  if (input_ >= 0) close(std::exchange(input_, -1));
}

void CoreProcess::close_output() {
  if (output_ >= 0) close(std::exchange(output_, -1));
  // Keeps read_line from polling a closed descriptor, while whole lines already in pending_ can
  // still be read.
  output_ended_ = true;
}

std::optional<std::string> CoreProcess::read_line(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // One read may bring several lines. From "a\nb\nc" the first two calls return "a" and "b", and
    // "c" stays until its line feed arrives.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (output_ended_) return std::nullopt;
    // The deadline covers the whole line, so each poll gets only the time still left.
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
  // A line that is not JSON is used up all the same; the next call goes on with the line after it.
  auto frame = base::parse(*line);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::string CoreProcess::read_rest() {
  std::string rest;
  while (auto line = read_line()) rest += *line + "\n";
  // An unfinished last line is added without a line feed, so "a\nb" comes back unchanged.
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
      // Stored so that later calls return -1 at once instead of waiting for a reaped process.
      status_ = -1;
      if (error_reader_.joinable()) error_reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A core ended by signal 9 gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Joining the reader makes error_output() complete once wait() has returned.
  if (error_reader_.joinable()) error_reader_.join();
  return *status_;
}

std::string CoreProcess::error_output() {
  std::lock_guard lock(error_mutex_);
  return error_text_;
}

CoreRun run_to_end(const std::filesystem::path& exe, const CoreLaunch& launch) {
  CoreProcess core(exe, launch);
  // The core sees the end of its input at once. Output is read before waiting, since a core with
  // more output than the pipe holds could not exit.
  core.close_input();
  CoreRun run;
  run.output = core.read_rest();
  run.status = core.wait();
  run.error = core.error_output();
  return run;
}

std::vector<json::value> CoreProcess::frames_until(
    const std::function<bool(const json::value&)>& stop) {
  std::vector<json::value> frames;
  for (;;) {
    auto frame = read_frame();
    if (!frame) {
      // The failure is recorded without ending the test, so the caller still gets the frames read
      // so far.
      ADD_FAILURE() << "no frame in time; the core said: " << error_output();
      return frames;
    }
    frames.push_back(std::move(*frame));
    if (stop(frames.back())) return frames;
  }
}

}  // namespace test_support
