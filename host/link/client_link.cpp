// The client's link to a running core: one request frame per call, written
// under the writer token, and its answer matched by id.

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/line_protocol.h"
#include "host/link/client_state.h"
#include "host/link/sentences.h"

namespace host::link {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The core refuses a longer line and then stops reading altogether; its
// limit counts the line feed, which the request text does not have.
constexpr std::size_t kMaxRequestBytes = base::kMaxRequestLineBytes - 1;
constexpr std::string_view kSetFocus = "__set_focus";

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

}  // namespace

awaitable<Outcome<std::string>> Client::State::call_raw(Deadline deadline, std::string_view command,
                                                        const json::value& arguments) {
  if (Clock::now() >= deadline) co_return host::link::failure(timed_out());
  const std::uint64_t id = sequence.fetch_add(1) + 1;
  std::string frame = request_frame(id, command, arguments);
  if (frame.size() > kMaxRequestBytes) co_return host::link::failure(kRequestTooLarge);
  frame += '\n';

  const Deadline began = Clock::now();
  const Deadline start_deadline = std::min(deadline, began + setup.limits.start);
  const bool whole_start_limit = start_deadline == began + setup.limits.start;
  if (!process || failure) {
    if (auto started = co_await ensure_started(start_deadline); !started)
      co_return host::link::failure(wrapped(kStartFailed, std::move(started.error())));
  }

  std::shared_ptr<CoreProcess> core = process;
  if (!core) co_return host::link::failure(failure ? *failure : plain(kCoreGone));
  if (failure) co_return host::link::failure(*failure);

  if (!core->ready->fired() && !co_await wait(*core->ready, start_deadline)) {
    Failure late = wrapped(kReadyTimedOut, timed_out());
    // A core that has had its whole start limit and still says nothing is
    // given up, so that the next call starts a fresh one; a call with a
    // shorter limit of its own leaves a slow start alone.
    if (whole_start_limit) fail(core, late);
    co_return host::link::failure(std::move(late));
  }

  // The writer token, unless the process ends or the deadline comes first.
  while (core->writer_held) {
    if (!core->writer_free) core->writer_free = std::make_shared<Signal>();
    std::shared_ptr<Signal> free = core->writer_free;
    std::shared_ptr<Signal> done = core->done;
    auto woke = co_await wait_any(deadline, free.get(), done.get());
    if (!woke) co_return host::link::failure(timed_out());
    if (*woke == 1 && core->writer_held) co_return host::link::failure(kCoreGone);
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
  if (Clock::now() >= deadline) co_return host::link::failure(timed_out());

  auto reply = std::make_shared<CallReply>();
  if (process != core || !core->input.is_open() || failure)
    co_return host::link::failure(failure ? *failure : plain(kCoreClosing));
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
    co_return host::link::failure(std::move(sending));
  }
  if (preface && process == core) focus_sent = true;

  token.release();
  if (!reply->value && !co_await wait_any(deadline, &reply->arrived) && !reply->value) {
    if (process == core) calls.erase(id);
    co_return host::link::failure(timed_out());
  }
  co_return std::move(*reply->value);
}

Outcome<std::size_t> Client::State::write_now(CoreProcess& core, std::string_view bytes) {
  const int fd = core.input.native_handle();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return host::link::failure(base::last_os_error());
    break;
  }
  return done;
}

awaitable<Outcome<>> Client::State::write_frame(Deadline deadline,
                                                std::shared_ptr<CoreProcess> core,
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
  if (Clock::now() >= write_deadline) co_return host::link::failure(timed_out());
  co_return host::link::failure(base::os_error_text(error.value()));
}

awaitable<Outcome<std::string>> Client::State::call(Deadline deadline, std::string command,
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

awaitable<Outcome<>> Client::State::set_focus(Deadline deadline, bool flag) {
  deadline = limited(deadline, setup.limits.control);
  if (auto held = co_await gate.lock_shared(deadline); !held) co_return held;
  GateHold hold(gate, true);
  if (!process) co_return Outcome<>();
  json::value arguments = json::object{{"focused", flag}};
  auto sent = co_await call_raw(deadline, kSetFocus, arguments);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Outcome<>();
}

}  // namespace host::link
