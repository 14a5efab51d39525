// The client's core process: starting it, reading what it says, noticing
// its end, and closing it.

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/base/runtime.h"
#include "host/link/client_state.h"
#include "host/link/core_line.h"
#include "host/link/sentences.h"
#include "platform/spawn.h"

namespace host::link {

namespace asio = boost::asio;
using asio::awaitable;
namespace fs = std::filesystem;

namespace {

// Keeps at most one core running and shares its fate with everyone waiting on it. ensure_started
// launches it through a shared CoreStartup, and start_process then spawns two tasks on the strand:
// read, which passes output lines to handle_line, and waiter, which reaps the process. The first
// failure either records is what unanswered calls receive. A failed core stays in process until
// waiter has seen both its end and the reader's; only then can another start. Closing means
// closing the core's input and waiting for done.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxOutputLineBytes = 64 * 1024 * 1024;
constexpr std::string_view kPrepareExit = "__prepare_exit";
constexpr std::string_view kReadyFile = "software-updates/ready.json";
// What the reader reports when the waiter had to close the output under it.
constexpr std::string_view kOutputClosed = "输出已被关闭";

// Takes a raw wait status: a core that exits with 3 gives 退出状态 3, one killed by signal 9 gives 被信号
// 9 终止.
std::string wait_status_text(std::optional<int> status) {
  if (!status) return "无法取得退出状态";
  if (WIFEXITED(*status)) return "退出状态 " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "被信号 " + std::to_string(WTERMSIG(*status)) + " 终止";
  return "退出状态未知";
}

}  // namespace

// A core that has failed but is not yet reaped answers with its failure; no second one is started
// beside it.
awaitable<Outcome<>> Client::State::ensure_started(Deadline deadline) {
  if (process) {
    if (failure) co_return host::link::failure(*failure);
    co_return Outcome<>();
  }
  // Set before the task is spawned, so a second caller joins this start instead of launching
  // another core. The task is detached: a caller that times out gives up only its own wait.
  if (!pending_start) {
    pending_start = std::make_shared<CoreStartup>();
    asio::co_spawn(strand, start_task(shared_from_this(), pending_start), asio::detached);
  }
  std::shared_ptr<CoreStartup> start = pending_start;
  if (!co_await wait(start->done, deadline)) co_return host::link::failure(timed_out());
  if (start->err) co_return host::link::failure(*start->err);
  co_return Outcome<>();
}

// Waits for a start in progress to end, whichever way it ends: a failed start is success here, and
// callers look at process to learn whether a core exists.
awaitable<Outcome<>> Client::State::wait_startup(Deadline deadline) {
  if (!pending_start) co_return Outcome<>();
  std::shared_ptr<CoreStartup> start = pending_start;
  if (!co_await wait(start->done, deadline)) co_return host::link::failure(timed_out());
  co_return Outcome<>();
}

awaitable<void> Client::State::start_task(std::shared_ptr<State> self,
                                          std::shared_ptr<CoreStartup> start) {
  Outcome<> started = co_await self->start_process();
  if (!started) start->err = std::move(started.error());
  // Cleared before done fires, so whoever wakes finds no start pending and may begin a new one
  // after a failure.
  if (self->pending_start == start) self->pending_start.reset();
  start->done.fire();
}

awaitable<Outcome<>> Client::State::start_process() {
  auto work = [setup = setup] { return start_core(setup); };
  Outcome<StartedCore> started = co_await base::blocking(std::move(work));
  if (!started) co_return host::link::failure(std::move(started.error()));

  auto core = std::make_shared<CoreProcess>(strand, std::move(*started));
  {
    std::lock_guard lock(mu);
    process = core;
  }
  // What the previous core left behind goes; a stale failure would make ensure_started refuse the
  // new core.
  calls.clear();
  ready_done = false;
  failure.reset();
  focus_sent = false;
  starts.fetch_add(1);
  pid.store(core->pid);

  asio::co_spawn(strand, read(shared_from_this(), core), asio::detached);
  asio::co_spawn(strand, waiter(shared_from_this(), core), asio::detached);
  arm_idle();
  co_return Outcome<>();
}

bool Client::State::handle_line(const std::shared_ptr<CoreProcess>& core, EventQueue& queue,
                                std::string_view line) {
  auto decoded = decode_line(line);
  if (!decoded) return true;
  const std::string& type = decoded->type;
  if (type == "ready") {
    if (process == core && !core->ready->fired()) {
      core->ready->fire();
      ready_done = true;
    }
    arm_idle();
  } else if (type == "event") {
    if (!queue.push(decoded->event, decoded->payload)) {
      fail(core, plain(kEventsTooSlow));
      return false;
    }
    arm_idle();
  } else if (type == "response") {
    if (process != core) return true;
    auto slot = calls.find(decoded->id);
    if (slot == calls.end()) return true;
    // Taken out of calls before it is delivered, so a second response with the same id finds no
    // entry and is ignored.
    std::shared_ptr<CallReply> reply = std::move(slot->second);
    calls.erase(slot);
    // An error member that says nothing cannot be told from a success that
    // lost its result; neither is one, and the link itself is fine.
    if (decoded->has_error) {
      bool told = decoded->error && !decoded->error->empty();
      reply->deliver(host::link::failure(told ? *decoded->error : std::string(kMalformed)));
    } else {
      reply->deliver(std::string(decoded->result));
    }
  } else if (type == "protocol-error") {
    fail(core, plain(kMalformed));
    return false;
  }
  return true;
}

awaitable<void> Client::State::read(std::shared_ptr<State> self,
                                    std::shared_ptr<CoreProcess> core) {
  auto queue = EventQueue::create(self->executor, self->setup.on_event);
  std::string buffer;
  buffer.resize(kReadChunk);
  std::size_t begin = 0, end = 0;  // unread bytes
  bool reading = true;
  while (reading) {
    // Every complete line in the buffer.
    bool handled = false;
    for (;;) {
      auto newline = std::string_view(buffer).substr(begin, end - begin).find('\n');
      if (newline == std::string_view::npos) break;
      handled = true;
      // With ab, CR, LF, cd in the buffer, newline is 3, the line becomes ab and begin moves to 4;
      // cd waits for more bytes. The view points into buffer, so it is used before the bytes move
      // below.
      std::string_view line(buffer.data() + begin, newline);
      begin += newline + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!self->handle_line(core, *queue, line)) {
        reading = false;
        break;
      }
    }
    if (!reading) break;
    if (end - begin > kMaxOutputLineBytes) {
      self->fail(core, wrapped(kReadFailed, plain(kLineTooLong)));
      break;
    }
    // Room for more: unread bytes move to the front, and a long line grows the buffer.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Grows only when full, so the read below has room. Doubling goes from 64 KiB to 64 MiB, then
    // the cap adds two bytes, which lets an unfinished line pass the limit and be caught by the
    // check above.
    if (end == buffer.size()) buffer.resize(std::min(buffer.size() * 2, kMaxOutputLineBytes + 2));
    // The callers just answered go first; the next read mostly finds
    // nothing yet.
    if (handled) co_await asio::post(self->strand, asio::use_awaitable);

    boost::system::error_code error;
    std::size_t got = co_await core->output.async_read_some(
        asio::buffer(buffer.data() + end, buffer.size() - end),
        asio::redirect_error(asio::use_awaitable, error));
    end += got;
    if (!error) continue;
    if (error == asio::error::eof) {
      std::string_view last(buffer.data() + begin, end - begin);
      if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
      // The final line may lack its newline. When handle_line returns false it has already called
      // fail, so no closing failure is added.
      if (!last.empty() && !self->handle_line(core, *queue, last)) break;
      self->fail(core, plain(kConnectionClosed));
    } else if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
      self->fail(core, wrapped(kReadFailed, plain(kOutputClosed)));
    } else {
      self->fail(core, wrapped(kReadFailed, plain(base::os_error_text(error.value()))));
    }
    break;
  }
  queue->close();
  boost::system::error_code ignored;
  core->output.close(ignored);
  // Last, because waiter takes the core down once this fires.
  core->reader_done->fire();
}

awaitable<void> Client::State::waiter(std::shared_ptr<State> self,
                                      std::shared_ptr<CoreProcess> core) {
  // The core's end is waited for on this loop, never in a thread of the
  // shared pool: that pool is joined when this program exits, and a core
  // that waits for this program to be gone (the update's hand-off) would
  // hold that exit until it gave up. Nothing outside the loop is left to
  // report to it once it is gone.
  std::optional<int> status;
  if (platform::FileDescriptor ended = platform::process_end_descriptor(core->pid); ended.valid()) {
    asio::posix::stream_descriptor end(co_await asio::this_coro::executor, ended.release());
    boost::system::error_code ignored;
    co_await end.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ignored));
    status = platform::reap(core->pid);
  } else {
    // Without such a descriptor a thread blocks in reap. It shares only these two objects, not
    // State, and stores the status before firing.
    auto reaped = std::make_shared<Signal>();
    auto reaped_status = std::make_shared<std::optional<int>>();
    std::thread([pid = core->pid, reaped, reaped_status] {
      *reaped_status = platform::reap(pid);
      reaped->fire();
    }).detach();
    co_await wait(*reaped, kNoDeadline);
    status = *reaped_status;
  }
  // Another process may still hold the output open (something the core
  // started); its end is not waited for past a short drain.
  if (!co_await wait(*core->reader_done, Clock::now() + self->setup.limits.drain)) {
    boost::system::error_code ignored;
    core->output.close(ignored);
    co_await wait(*core->reader_done, kNoDeadline);
  }
  if (self->process == core) {
    if (!self->failure) self->failure = wrapped(kCoreExited, plain(wait_status_text(status)));
    // Means the wait for ready is over, not that the core became ready; whoever wakes finds
    // failure already set.
    self->ready_done = true;
    core->ready->fire();
    self->deliver_failure();
    self->stop_idle();
    boost::system::error_code ignored;
    core->input.close(ignored);
    {
      std::lock_guard lock(self->mu);
      self->process.reset();
    }
    self->pid.store(0);
  }
  // Fired last, so close_raw resumes after process and pid have been cleared.
  core->done->fire();
}

// failure must be set. The map is emptied before any reply goes out, and clear is needed because a
// moved-from map has no promised content.
void Client::State::deliver_failure() {
  auto waiting = std::move(calls);
  calls.clear();
  for (auto& [id, reply] : waiting) reply->deliver(host::link::failure(*failure));
}

// Breaks the link but leaves process in place, for waiter still has to reap the core. Later
// failures do not replace the first.
void Client::State::fail(const std::shared_ptr<CoreProcess>& core, const Failure& error) {
  if (process != core) return;
  if (!failure) failure = error;
  if (!core->ready->fired()) {
    ready_done = true;
    core->ready->fire();
  }
  deliver_failure();
  stop_idle();
  // The core takes its end-of-input path.
  boost::system::error_code ignored;
  core->input.close(ignored);
}

// Takes no lock itself: close, close_for_exit and offline call it with the gate held.
awaitable<Outcome<>> Client::State::close_raw(Deadline deadline) {
  // A core still starting is not in process yet; without this wait it could come up after the
  // close.
  if (auto started = co_await wait_startup(deadline); !started) co_return started;
  stop_idle();
  std::shared_ptr<CoreProcess> core = process;
  if (!core) co_return Outcome<>();
  boost::system::error_code ignored;
  core->input.close(ignored);
  if (!co_await wait(*core->done, deadline)) co_return host::link::failure(timed_out());
  co_return Outcome<>();
}

awaitable<Outcome<>> Client::State::close(Deadline deadline) {
  if (auto held = co_await gate.lock(deadline); !held) co_return held;
  GateHold hold(gate, false);
  co_return co_await close_raw(deadline);
}

awaitable<Outcome<>> Client::State::close_for_exit(Deadline deadline) {
  if (auto held = co_await gate.lock(deadline); !held) co_return held;
  GateHold hold(gate, false);
  if (auto started = co_await wait_startup(deadline); !started) co_return started;
  bool send = false;
  if (process) {
    // A core whose link has failed is just closed, without the message. With none running, the
    // ready file decides, and an error while looking for it counts as absent.
    send = !failure;
  } else {
    std::error_code ignored;
    send = fs::exists(fs::path(setup.data_dir) / kReadyFile, ignored);
  }
  if (send) {
    auto sent = co_await call_raw(deadline, kPrepareExit, nullptr);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await close_raw(deadline);
}

// Does not wait: the tasks hold State themselves, so waiter can still finish after this returns.
void Client::State::shut_down() {
  stop_idle();
  if (process) {
    boost::system::error_code ignored;
    process->input.close(ignored);
  }
}

}  // namespace host::link
