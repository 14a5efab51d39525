#include "core/process/supervised_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/owned_tasks.h"
#include "core/base/result.h"
#include "core/base/utf8.h"
#include "platform/spawn.h"

namespace asio = boost::asio;

namespace process {
namespace {

// How often the watch looks whether the process has ended.
constexpr std::chrono::milliseconds kExitPoll{5};

// The group leader, left unreaped until the watch is over so that its pid
// keeps naming the group; the group dies with this object in every case,
// also when the watching task is dropped.
class Leader {
 public:
  explicit Leader(pid_t pid) : pid_(pid) {}
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;
  ~Leader() {
    if (!spared_) kill_group();
    platform::reap_in_background(pid_);
  }
  pid_t pid() const { return pid_; }
  // What the leader left in its group outlives the watch.
  void spare_group() { spared_ = true; }
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  bool spared_ = false;
};

// Wakes the watch when something it waits for happened: the process ended
// or a stream closed. Where the system gives no descriptor for the end, the
// watch looks again every kExitPoll.
struct Wake {
  explicit Wake(const asio::any_io_executor& executor) : timer(executor) {}
  void now() {
    woken = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool woken = false;
};

struct Capture {
  Capture(const asio::any_io_executor& executor, platform::FileDescriptor fd,
          std::shared_ptr<Wake> wake)
      : stream(executor, fd.release()), wake(std::move(wake)) {}
  asio::posix::stream_descriptor stream;
  std::string kept;
  std::uint64_t seen = 0;  // bytes read, kept or not
  bool done = false;
  std::shared_ptr<Wake> wake;
};

// Reads in pieces far larger than a pipe's usual reads: what is kept is the
// same, and a child printing hundreds of megabytes costs a fraction of the
// wake-ups.
constexpr std::size_t kCapturePiece = 65536;

asio::awaitable<void> capture(std::shared_ptr<Capture> into, std::size_t cap, bool keep_last) {
  auto chunk = std::make_unique<std::array<char, kCapturePiece>>();
  for (;;) {
    auto [error, size] = co_await into->stream.async_read_some(asio::buffer(*chunk),
                                                               asio::as_tuple(asio::use_awaitable));
    if (error || size == 0) break;
    into->seen += size;
    if (keep_last) {
      into->kept.append(chunk->data(), size);
      if (into->kept.size() > cap) into->kept.erase(0, into->kept.size() - cap);
      continue;
    }
    std::size_t room = cap - std::min(cap, into->kept.size());
    into->kept.append(chunk->data(), std::min(room, size));
  }
  into->done = true;
  into->wake->now();
}

asio::awaitable<Supervised> watch(pid_t pid, platform::FileDescriptor out_fd,
                                  platform::FileDescriptor err_fd, Supervision supervision,
                                  std::function<void()> on_stop) {
  auto executor = co_await asio::this_coro::executor;
  Leader leader(pid);
  auto wake = std::make_shared<Wake>(executor);
  auto out = std::make_shared<Capture>(executor, std::move(out_fd), wake);
  auto err = std::make_shared<Capture>(executor, std::move(err_fd), wake);
  // The end of the process wakes the watch at once; without that descriptor
  // the watch looks every kExitPoll.
  std::optional<asio::posix::stream_descriptor> end;
  if (platform::FileDescriptor ended = platform::process_end_descriptor(pid); ended.valid()) {
    end.emplace(executor, ended.release());
    end->async_wait(asio::posix::stream_descriptor::wait_read,
                    [wake](boost::system::error_code) { wake->now(); });
  }
  // Until the next event, or the next look where nothing wakes the watch.
  auto sleep = [&](std::chrono::steady_clock::duration longest) -> asio::awaitable<void> {
    if (std::exchange(wake->woken, false)) co_return;
    wake->timer.expires_after(
        end ? longest : std::min<std::chrono::steady_clock::duration>(kExitPoll, longest));
    co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    wake->woken = false;
  };
  base::spawn_owned(executor, capture(out, supervision.capture_cap, supervision.keep_last));
  base::spawn_owned(executor, capture(err, supervision.capture_cap, supervision.keep_last));

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + supervision.time_limit;
  auto next_cancel_look = start;
  Supervised result;
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    int polled =
        exited ? 0 : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (!exited && polled == 0 && info.si_pid == pid) {
      exited = true;
      if (info.si_code == CLD_EXITED) {
        result.exit_status = info.si_status;
        result.wait_status = info.si_status << 8;
      } else {
        result.exit_status = -1;
        result.wait_status = info.si_status == 0 ? 1 : info.si_status;
      }
    }
    if (exited && (!supervision.until_streams_end || (out->done && err->done))) {
      result.end = Supervised::End::exited;
      break;
    }
    if (polled != 0 && errno != EINTR) {
      result.end = Supervised::End::wait_failed;
      result.wait_error = base::last_os_error();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_cancel_look) {
      if (supervision.cancel && supervision.cancel->load()) {
        result.end = Supervised::End::cancelled;
        break;
      }
      if (supervision.on_look && !exited) supervision.on_look();
      next_cancel_look = now + supervision.cancel_poll;
    }
    if (now >= deadline) {
      result.end = Supervised::End::timed_out;
      break;
    }
    auto longest = deadline - now;
    if (supervision.cancel || supervision.on_look)
      longest = std::min(longest, next_cancel_look - now);
    co_await sleep(longest);
  }

  bool stopped =
      result.end == Supervised::End::timed_out || result.end == Supervised::End::cancelled;
  if (stopped && on_stop) on_stop();
  if (supervision.until_streams_end && result.end == Supervised::End::exited) {
    leader.spare_group();
  } else {
    // Whatever the process left running in its group goes with it.
    leader.kill_group();
  }

  const auto window_end = std::chrono::steady_clock::now() + supervision.capture_window;
  while (!(out->done && err->done) && std::chrono::steady_clock::now() < window_end)
    co_await sleep(window_end - std::chrono::steady_clock::now());
  if ((out->done && err->done) || supervision.until_streams_end) {
    result.standard_output = supervision.raw_output ? out->kept : base::utf8::lossy(out->kept);
    result.standard_error = supervision.raw_output ? err->kept : base::utf8::lossy(err->kept);
    result.standard_output_cut = out->seen > supervision.capture_cap;
    result.standard_error_cut = err->seen > supervision.capture_cap;
  }
  boost::system::error_code ignored;
  out->stream.cancel(ignored);
  err->stream.cancel(ignored);
  if (end) end->close(ignored);
  co_return result;
}

}  // namespace

asio::awaitable<Supervised> supervise(pid_t pid, platform::FileDescriptor standard_output,
                                      platform::FileDescriptor standard_error,
                                      Supervision supervision, std::function<void()> on_stop) {
  // The captures and the watch share their state: they run on the caller's
  // executor, which runs one handler at a time (the core's one thread, a
  // host task's strand).
  co_return co_await watch(pid, std::move(standard_output), std::move(standard_error),
                           std::move(supervision), std::move(on_stop));
}

}  // namespace process
