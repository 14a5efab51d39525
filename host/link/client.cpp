#include "host/link/client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/base/line_protocol.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "host/link/core_line.h"
#include "host/link/core_start.h"
#include "host/link/failure.h"
#include "host/link/request_gate.h"
#include "platform/spawn.h"

namespace compat {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// The core refuses a longer line and then stops reading altogether; its
// limit counts the line feed, which the request text does not have.
constexpr std::size_t kMaxRequestBytes = line_protocol::kMaxRequestLineBytes - 1;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxOutputLineBytes = 64 * 1024 * 1024;

constexpr std::string_view kSetFocus = "__set_focus";
constexpr std::string_view kCanRelease = "__can_release";
constexpr std::string_view kPrepareExit = "__prepare_exit";
constexpr std::string_view kReadyFile = "software-updates/ready.json";
// What the reader reports when the waiter had to close the output under it.
constexpr std::string_view kOutputClosed = "输出已被关闭";

std::string request_frame(std::uint64_t id, std::string_view command,
                          const json::value& arguments) {
  std::string frame = R"({"arguments":)";
  json::append_compact(frame, arguments);
  frame += R"(,"command":)";
  frame += json::quoted(command);
  frame += R"(,"id":)";
  frame += std::to_string(id);
  frame += '}';
  return frame;
}

std::string focus_preface(bool focused) {
  return focused ? R"({"arguments":{"focused":true},"command":"__set_focus","id":0})"
                   "\n"
                 : R"({"arguments":{"focused":false},"command":"__set_focus","id":0})"
                   "\n";
}

std::string wait_status_text(std::optional<int> status) {
  if (!status) return "无法取得退出状态";
  if (WIFEXITED(*status)) return "退出状态 " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "被信号 " + std::to_string(WTERMSIG(*status)) + " 终止";
  return "退出状态未知";
}

std::string operation_error(const Failure& failure) {
  if (failure.kind == Why::kDeadline) return std::string(kOperationTimedOut) + failure.sentence;
  return failure.sentence;
}

template <class T>
Result<T> to_result(Outcome<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error().sentence));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// One running core and what belongs to it alone.
struct CoreProcess {
  CoreProcess(asio::any_io_executor executor, StartedCore started)
      : pid(started.pid),
        input(executor, started.input.release()),
        output(executor, started.output.release()) {}

  pid_t pid;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  std::shared_ptr<Signal> ready = std::make_shared<Signal>();
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  std::shared_ptr<Signal> reader_done = std::make_shared<Signal>();
  // The writer token: whoever holds it writes frames.
  bool writer_held = false;
  std::shared_ptr<Signal> writer_free;
};

struct Startup {
  Signal done;
  std::optional<Failure> err;
};

struct Reply {
  Signal arrived;
  std::optional<Outcome<std::string>> value;

  void deliver(Outcome<std::string> outcome) {
    if (value) return;
    value = std::move(outcome);
    arrived.fire();
  }
};

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  State(asio::any_io_executor executor, ClientSetup setup)
      : executor(executor), strand(asio::make_strand(executor)), setup(std::move(setup)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  ClientSetup setup;
  RequestGate gate;

  // Only the strand changes these; `mu` covers what other threads read.
  mutable std::mutex mu;
  std::shared_ptr<CoreProcess> process;
  std::shared_ptr<Startup> pending_start;
  std::unordered_map<std::uint64_t, std::shared_ptr<Reply>> calls;
  bool ready_done = false;
  std::optional<Failure> failure;
  bool focus_sent = false;
  bool retained = false;
  // The idle timer re-arms by moving its deadline; the timer itself is only
  // touched when it starts or stops.
  std::optional<Deadline> idle_deadline;
  std::shared_ptr<asio::steady_timer> idle_timer;

  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> starts{0};
  std::atomic<bool> focused{false};
  std::atomic<pid_t> pid{0};

  // ---- Start -------------------------------------------------------------

  awaitable<Outcome<>> ensure_started(Deadline deadline) {
    if (process) {
      if (failure) co_return compat::failure(*failure);
      co_return Outcome<>();
    }
    if (!pending_start) {
      pending_start = std::make_shared<Startup>();
      asio::co_spawn(strand, start_task(shared_from_this(), pending_start), asio::detached);
    }
    std::shared_ptr<Startup> start = pending_start;
    if (!co_await wait(start->done, deadline)) co_return compat::failure(timed_out());
    if (start->err) co_return compat::failure(*start->err);
    co_return Outcome<>();
  }

  awaitable<Outcome<>> wait_startup(Deadline deadline) {
    if (!pending_start) co_return Outcome<>();
    std::shared_ptr<Startup> start = pending_start;
    if (!co_await wait(start->done, deadline)) co_return compat::failure(timed_out());
    co_return Outcome<>();
  }

  static awaitable<void> start_task(std::shared_ptr<State> self, std::shared_ptr<Startup> start) {
    Outcome<> started = co_await self->start_process();
    if (!started) start->err = std::move(started.error());
    if (self->pending_start == start) self->pending_start.reset();
    start->done.fire();
  }

  awaitable<Outcome<>> start_process() {
    auto work = [setup = setup] { return start_core(setup); };
    Outcome<StartedCore> started = co_await runtime::blocking(std::move(work));
    if (!started) co_return compat::failure(std::move(started.error()));

    auto core = std::make_shared<CoreProcess>(strand, std::move(*started));
    {
      std::lock_guard lock(mu);
      process = core;
    }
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

  // ---- Calls -------------------------------------------------------------

  awaitable<Outcome<std::string>> call_raw(Deadline deadline, std::string_view command,
                                           const json::value& arguments) {
    if (Clock::now() >= deadline) co_return compat::failure(timed_out());
    const std::uint64_t id = sequence.fetch_add(1) + 1;
    std::string frame = request_frame(id, command, arguments);
    if (frame.size() > kMaxRequestBytes) co_return compat::failure(kRequestTooLarge);
    frame += '\n';

    const Deadline began = Clock::now();
    const Deadline start_deadline = std::min(deadline, began + setup.limits.start);
    const bool whole_start_limit = start_deadline == began + setup.limits.start;
    if (!process || failure) {
      if (auto started = co_await ensure_started(start_deadline); !started)
        co_return compat::failure(wrapped(kStartFailed, std::move(started.error())));
    }

    std::shared_ptr<CoreProcess> core = process;
    if (!core) co_return compat::failure(failure ? *failure : plain(kCoreGone));
    if (failure) co_return compat::failure(*failure);

    if (!core->ready->fired() && !co_await wait(*core->ready, start_deadline)) {
      Failure late = wrapped(kReadyTimedOut, timed_out());
      // A core that has had its whole start limit and still says nothing is
      // given up, so that the next call starts a fresh one; a call with a
      // shorter limit of its own leaves a slow start alone.
      if (whole_start_limit) fail(core, late);
      co_return compat::failure(std::move(late));
    }

    // The writer token, unless the process ends or the deadline comes first.
    while (core->writer_held) {
      if (!core->writer_free) core->writer_free = std::make_shared<Signal>();
      std::shared_ptr<Signal> free = core->writer_free;
      std::shared_ptr<Signal> done = core->done;
      auto woke = co_await wait_any(deadline, free.get(), done.get());
      if (!woke) co_return compat::failure(timed_out());
      if (*woke == 1 && core->writer_held) co_return compat::failure(kCoreGone);
    }
    core->writer_held = true;
    struct Token {
      CoreProcess* core;
      ~Token() { release(); }
      void release() {
        if (!core) return;
        core->writer_held = false;
        if (auto free = std::move(core->writer_free)) free->fire();
        core = nullptr;
      }
    } token{core.get()};
    if (Clock::now() >= deadline) co_return compat::failure(timed_out());

    auto reply = std::make_shared<Reply>();
    if (process != core || !core->input.is_open() || failure)
      co_return compat::failure(failure ? *failure : plain(kCoreClosing));
    calls.emplace(id, reply);
    const bool preface = !focus_sent && command != kSetFocus;

    // The preface and the request leave in one write, back to back.
    std::string bytes = preface ? focus_preface(focused.load()) + frame : std::move(frame);
    Outcome<std::size_t> sent = write_now(*core, bytes);
    Outcome<> written = sent ? Outcome<>() : Outcome<>(std::unexpected(sent.error()));
    if (sent && *sent < bytes.size())
      written = co_await write_frame(deadline, core, std::string_view(bytes).substr(*sent));
    if (!written) {
      Failure sending = wrapped(kSendFailed, std::move(written.error()));
      fail(core, sending);
      co_return compat::failure(std::move(sending));
    }
    if (preface && process == core) focus_sent = true;

    token.release();
    if (!reply->value && !co_await wait_any(deadline, &reply->arrived) && !reply->value) {
      if (process == core) calls.erase(id);
      co_return compat::failure(timed_out());
    }
    co_return std::move(*reply->value);
  }

  // As much of a frame as the pipe takes at once, which is mostly all of it.
  static Outcome<std::size_t> write_now(CoreProcess& core, std::string_view bytes) {
    const int fd = core.input.native_handle();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (written > 0) {
        done += static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != EAGAIN) return compat::failure(last_os_error());
      break;
    }
    return done;
  }

  // Writes the rest of a frame that did not fit, within the write limit.
  awaitable<Outcome<>> write_frame(Deadline deadline, std::shared_ptr<CoreProcess> core,
                                   std::string_view bytes) {
    const Deadline write_deadline = limited(deadline, setup.limits.write);

    // The deadline cancels the write; a cancel that comes after the write
    // finished finds `armed` cleared and does nothing to the next writer's.
    auto armed = std::make_shared<bool>(true);
    asio::steady_timer timer(strand, write_deadline);
    timer.async_wait([core, armed](const boost::system::error_code& error) {
      if (!error && *armed) core->input.cancel();
    });
    boost::system::error_code error;
    co_await asio::async_write(core->input, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    *armed = false;
    timer.cancel();
    if (!error) co_return Outcome<>();
    if (Clock::now() >= write_deadline) co_return compat::failure(timed_out());
    co_return compat::failure(os_error_text(error.value()));
  }

  // ---- Reader and waiter -------------------------------------------------

  // Handles one line; false when reading must stop.
  bool handle_line(const std::shared_ptr<CoreProcess>& core, EventQueue& queue,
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
      std::shared_ptr<Reply> reply = std::move(slot->second);
      calls.erase(slot);
      // An error member that says nothing cannot be told from a success that
      // lost its result; neither is one, and the link itself is fine.
      if (decoded->has_error) {
        bool told = decoded->error && !decoded->error->empty();
        reply->deliver(compat::failure(told ? *decoded->error : std::string(kMalformed)));
      } else {
        reply->deliver(std::string(decoded->result));
      }
    } else if (type == "protocol-error") {
      fail(core, plain(kMalformed));
      return false;
    }
    return true;
  }

  static awaitable<void> read(std::shared_ptr<State> self, std::shared_ptr<CoreProcess> core) {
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
        if (!last.empty() && !self->handle_line(core, *queue, last)) break;
        self->fail(core, plain(kConnectionClosed));
      } else if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
        self->fail(core, wrapped(kReadFailed, plain(kOutputClosed)));
      } else {
        self->fail(core, wrapped(kReadFailed, plain(os_error_text(error.value()))));
      }
      break;
    }
    queue->close();
    boost::system::error_code ignored;
    core->output.close(ignored);
    core->reader_done->fire();
  }

  static awaitable<void> waiter(std::shared_ptr<State> self, std::shared_ptr<CoreProcess> core) {
    auto reap = [pid = core->pid] { return platform::reap(pid); };
    std::optional<int> status = co_await runtime::blocking(std::move(reap));
    // Another process may still hold the output open (something the core
    // started); its end is not waited for past a short drain.
    if (!co_await wait(*core->reader_done, Clock::now() + self->setup.limits.drain)) {
      boost::system::error_code ignored;
      core->output.close(ignored);
      co_await wait(*core->reader_done, kNoDeadline);
    }
    if (self->process == core) {
      if (!self->failure) self->failure = wrapped(kCoreExited, plain(wait_status_text(status)));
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
    core->done->fire();
  }

  void deliver_failure() {
    auto waiting = std::move(calls);
    calls.clear();
    for (auto& [id, reply] : waiting) reply->deliver(compat::failure(*failure));
  }

  void fail(const std::shared_ptr<CoreProcess>& core, const Failure& error) {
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

  // ---- Idle release ------------------------------------------------------

  void arm_idle() {
    if (!process || failure) {
      stop_idle();
      return;
    }
    idle_deadline = Clock::now() + setup.limits.idle;
    if (idle_timer) return;  // the running timer reads the new deadline when it wakes
    idle_timer = std::make_shared<asio::steady_timer>(strand, *idle_deadline);
    asio::co_spawn(strand, idle_loop(shared_from_this(), idle_timer), asio::detached);
  }

  void stop_idle() {
    idle_deadline.reset();
    if (auto timer = std::move(idle_timer)) timer->cancel();
  }

  static awaitable<void> idle_loop(std::shared_ptr<State> self,
                                   std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      boost::system::error_code ignored;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (self->idle_timer != timer || !self->idle_deadline) co_return;
      if (Clock::now() < *self->idle_deadline) {
        timer->expires_at(*self->idle_deadline);
        continue;
      }
      self->idle_deadline.reset();
      self->idle_timer.reset();
      asio::co_spawn(self->strand, idle_check(self), asio::detached);
      co_return;
    }
  }

  static awaitable<void> idle_check(std::shared_ptr<State> self) {
    (void)co_await self->offline(Clock::now() + self->setup.limits.offline, {});
  }

  // ---- Gate users --------------------------------------------------------

  awaitable<Outcome<std::string>> call(Deadline deadline, std::string command,
                                       json::value arguments) {
    deadline = limited(deadline, setup.limits.for_command(command));
    if (!gate.try_lock_shared()) {
      if (auto held = co_await gate.lock_shared(deadline); !held)
        co_return std::unexpected(held.error());
    }
    GateHold hold(gate, true);
    Outcome<std::string> result = co_await call_raw(deadline, command, arguments);
    arm_idle();
    co_return result;
  }

  awaitable<Outcome<>> set_focus(Deadline deadline, bool flag) {
    deadline = limited(deadline, setup.limits.control);
    if (auto held = co_await gate.lock_shared(deadline); !held) co_return held;
    GateHold hold(gate, true);
    if (!process) co_return Outcome<>();
    json::value arguments = json::object{{"focused", flag}};
    auto sent = co_await call_raw(deadline, kSetFocus, arguments);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Outcome<>();
  }

  awaitable<Outcome<bool>> can_release(Deadline deadline) {
    deadline = limited(deadline, setup.limits.control);
    if (auto held = co_await gate.lock_shared(deadline); !held)
      co_return std::unexpected(held.error());
    GateHold hold(gate, true);
    if (pending_start || !process || retained) co_return !pending_start && !process;
    auto answer = co_await call_raw(deadline, kCanRelease, nullptr);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto parsed = json_strict::parse(*answer);
    if (!parsed) co_return compat::failure(parsed.error());
    co_return json::bool_member(*parsed, "idle").value_or(false);
  }

  awaitable<Outcome<>> offline(Deadline deadline, std::function<Outcome<>()> action) {
    deadline = limited(deadline, setup.limits.offline);
    if (Clock::now() >= deadline) co_return compat::failure(timed_out());
    if (!gate.try_lock()) co_return compat::failure(kErrBusy, Why::kBusy);
    GateHold hold(gate, false);
    if (pending_start) co_return compat::failure(kErrBusy, Why::kBusy);
    if (process) {
      if (retained) co_return compat::failure(kErrBusy, Why::kBusy);
      auto answer = co_await call_raw(deadline, kCanRelease, nullptr);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      auto parsed = json_strict::parse(*answer);
      if (!parsed || json::bool_member(*parsed, "idle") != true)
        co_return compat::failure(kErrBusy, Why::kBusy);
      if (auto closed = co_await close_raw(deadline); !closed) co_return closed;
    }
    if (Clock::now() >= deadline) co_return compat::failure(timed_out());
    if (!action) co_return Outcome<>();
    co_return co_await runtime::blocking(std::move(action));
  }

  awaitable<Outcome<>> close_raw(Deadline deadline) {
    if (auto started = co_await wait_startup(deadline); !started) co_return started;
    stop_idle();
    std::shared_ptr<CoreProcess> core = process;
    if (!core) co_return Outcome<>();
    boost::system::error_code ignored;
    core->input.close(ignored);
    if (!co_await wait(*core->done, deadline)) co_return compat::failure(timed_out());
    co_return Outcome<>();
  }

  awaitable<Outcome<>> close(Deadline deadline) {
    if (auto held = co_await gate.lock(deadline); !held) co_return held;
    GateHold hold(gate, false);
    co_return co_await close_raw(deadline);
  }

  awaitable<Outcome<>> close_for_exit(Deadline deadline) {
    if (auto held = co_await gate.lock(deadline); !held) co_return held;
    GateHold hold(gate, false);
    if (auto started = co_await wait_startup(deadline); !started) co_return started;
    bool send = false;
    if (process) {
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

  void retain_dialog(bool open) {
    retained = open;
    if (!open) arm_idle();
  }

  void shut_down() {
    stop_idle();
    if (process) {
      boost::system::error_code ignored;
      process->input.close(ignored);
    }
  }
};

namespace {

// A state task that owns its state: the task's handlers may still be pending
// (a core's end, a gate to release) after the client has been destroyed.
template <class T>
awaitable<T> owned([[maybe_unused]] std::shared_ptr<Client::State> state, awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs one of the state's tasks on its strand, for a caller on any executor.
template <class T>
awaitable<T> on_strand(std::shared_ptr<Client::State> state, awaitable<T> task) {
  auto operation =
      asio::co_spawn(state->strand, owned(state, std::move(task)), asio::use_awaitable);
  co_return co_await std::move(operation);
}

template <class T>
awaitable<Result<T>> as_result(awaitable<Outcome<T>> task) {
  co_return to_result(co_await std::move(task));
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientSetup setup)
    : state_(std::make_shared<State>(executor, std::move(setup))) {
  // A core that has gone must show as a failed write, not end the host.
  std::signal(SIGPIPE, SIG_IGN);
}

Client::~Client() {
  asio::post(state_->strand, [state = state_] { state->shut_down(); });
}

awaitable<Result<std::string>> Client::call(Deadline deadline, std::string command,
                                            json::value arguments) {
  auto task = state_->call(deadline, std::move(command), std::move(arguments));
  auto outcome = co_await on_strand(state_, std::move(task));
  if (!outcome) co_return fail(operation_error(outcome.error()));
  co_return std::move(*outcome);
}

awaitable<Result<>> Client::set_focus(Deadline deadline, bool focused) {
  // Stored first: it is what the next core's first frame says, core or not.
  state_->focused.store(focused);
  auto task = state_->set_focus(deadline, focused);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Result<bool>> Client::can_release(Deadline deadline) {
  auto task = state_->can_release(deadline);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Outcome<>> Client::offline(Deadline deadline, std::function<Outcome<>()> action) {
  auto task = state_->offline(deadline, std::move(action));
  co_return co_await on_strand(state_, std::move(task));
}

awaitable<Result<>> Client::close(Deadline deadline) {
  auto task = state_->close(deadline);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Result<>> Client::close_for_exit(Deadline deadline) {
  // Not a coroutine itself: everything it needs is taken now, so the client
  // may go away as soon as this returns.
  return as_result(on_strand(state_, state_->close_for_exit(deadline)));
}

void Client::retain_dialog(bool open) {
  asio::post(state_->strand, [state = state_, open] { state->retain_dialog(open); });
}

std::shared_ptr<Signal> Client::done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->process) return state_->process->done;
  }
  auto ended = std::make_shared<Signal>();
  ended->fire();
  return ended;
}

pid_t Client::pid() const {
  return state_->pid.load();
}

std::uint64_t Client::starts() const {
  return state_->starts.load();
}

}  // namespace compat
