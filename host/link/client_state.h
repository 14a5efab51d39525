#pragma once
// What a Client owns, shared with the tasks it starts so that none of them
// outlives it: one running core process and its pipes, the calls waiting for
// their answers, and the idle timer. Only the client's files include it; the
// work is kept by concern, the process (start, reading, end) in
// client_process.cpp, the link (calls and their frames) in client_link.cpp
// and the idle release in client_release.cpp.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/link/client.h"
#include "host/link/core_start.h"
#include "host/link/event_queue.h"
#include "host/link/failure.h"
#include "host/link/request_gate.h"

namespace host::link {

// One running core and what belongs to it alone.
struct CoreProcess {
  CoreProcess(boost::asio::any_io_executor executor, StartedCore started)
      : pid(started.pid),
        input(executor, started.input.release()),
        output(executor, started.output.release()) {}

  pid_t pid;
  boost::asio::posix::stream_descriptor input;
  boost::asio::posix::stream_descriptor output;
  std::shared_ptr<Signal> ready = std::make_shared<Signal>();
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  std::shared_ptr<Signal> reader_done = std::make_shared<Signal>();
  // The writer token: whoever holds it writes frames.
  bool writer_held = false;
  std::shared_ptr<Signal> writer_free;
};

struct CoreStartup {
  Signal done;
  std::optional<Failure> err;
};

struct CallReply {
  Signal arrived;
  std::optional<Outcome<std::string>> value;

  void deliver(Outcome<std::string> outcome) {
    if (value) return;
    value = std::move(outcome);
    arrived.fire();
  }
};

struct Client::State : std::enable_shared_from_this<Client::State> {
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  State(boost::asio::any_io_executor executor, ClientSetup setup)
      : executor(executor), strand(boost::asio::make_strand(executor)), setup(std::move(setup)) {}

  boost::asio::any_io_executor executor;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  ClientSetup setup;
  RequestGate gate;

  // Only the strand changes these; `mu` covers what other threads read.
  mutable std::mutex mu;
  std::shared_ptr<CoreProcess> process;
  std::shared_ptr<CoreStartup> pending_start;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallReply>> calls;
  bool ready_done = false;
  std::optional<Failure> failure;
  bool focus_sent = false;
  bool retained = false;
  // The idle timer re-arms by moving its deadline; the timer itself is only
  // touched when it starts or stops.
  std::optional<Deadline> idle_deadline;
  std::shared_ptr<boost::asio::steady_timer> idle_timer;

  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> starts{0};
  std::atomic<bool> focused{false};
  std::atomic<pid_t> pid{0};

  // ---- The process (client_process.cpp) ----------------------------------
  awaitable<Outcome<>> ensure_started(Deadline deadline);
  awaitable<Outcome<>> wait_startup(Deadline deadline);
  static awaitable<void> start_task(std::shared_ptr<State> self,
                                    std::shared_ptr<CoreStartup> start);
  awaitable<Outcome<>> start_process();
  // Handles one line; false when reading must stop.
  bool handle_line(const std::shared_ptr<CoreProcess>& core, EventQueue& queue,
                   std::string_view line);
  static awaitable<void> read(std::shared_ptr<State> self, std::shared_ptr<CoreProcess> core);
  static awaitable<void> waiter(std::shared_ptr<State> self, std::shared_ptr<CoreProcess> core);
  void deliver_failure();
  void fail(const std::shared_ptr<CoreProcess>& core, const Failure& error);
  awaitable<Outcome<>> close_raw(Deadline deadline);
  awaitable<Outcome<>> close(Deadline deadline);
  awaitable<Outcome<>> close_for_exit(Deadline deadline);
  void shut_down();

  // ---- The link (client_link.cpp) ----------------------------------------
  awaitable<Outcome<std::string>> call_raw(Deadline deadline, std::string_view command,
                                           const json::value& arguments);
  // As much of a frame as the pipe takes at once, which is mostly all of it.
  static Outcome<std::size_t> write_now(CoreProcess& core, std::string_view bytes);
  // Writes the rest of a frame that did not fit, within the write limit.
  awaitable<Outcome<>> write_frame(Deadline deadline, std::shared_ptr<CoreProcess> core,
                                   std::string_view bytes);
  awaitable<Outcome<std::string>> call(Deadline deadline, std::string command,
                                       json::value arguments);
  awaitable<Outcome<>> set_focus(Deadline deadline, bool flag);

  // ---- Idle release (client_release.cpp) ---------------------------------
  void arm_idle();
  void stop_idle();
  static awaitable<void> idle_loop(std::shared_ptr<State> self,
                                   std::shared_ptr<boost::asio::steady_timer> timer);
  static awaitable<void> idle_check(std::shared_ptr<State> self);
  awaitable<Outcome<bool>> can_release(Deadline deadline);
  awaitable<Outcome<>> offline(Deadline deadline, std::function<Outcome<>()> action);
  void retain_dialog(bool open);
};

}  // namespace host::link
