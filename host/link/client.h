#pragma once
// The compatibility client: the host's one link to the core. It starts the
// core on first need, sends it requests and matches the answers, hands its
// events to the event hook, releases it when it has been idle, and closes it
// on exit. A broken link is torn down and the next call starts a fresh core.
//
// Every operation is a task on the client's own strand; callers on any
// executor await them. The executor's io_context may run on any number of
// threads.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "host/link/event_queue.h"
#include "host/link/failure.h"
#include "host/link/limits.h"
#include "host/link/signal.h"
#include "platform/own_executable.h"

namespace host::link {

struct ClientSetup {
  // The core executable; empty when none was found.
  std::string binary;
  // Absolute; the core's working folder and its data directory.
  std::string data_dir;
  // The core's command-line arguments.
  std::vector<std::string> arguments;
  // Receives every core event, in order, on the blocking pool.
  EventHandler on_event;
  // The host's own executable as the core is told of it; nothing when it
  // cannot be worked out (the core is then told nothing of its host).
  std::optional<std::string> host_exe = [] {
    auto own = platform::own_executable();
    return own ? std::optional<std::string>(std::move(*own)) : std::nullopt;
  }();
  Limits limits;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientSetup setup);
  // Closes the running core's input, so that it ends; waits for nothing.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command within its time limit and the caller's deadline; the
  // raw JSON text of its result (empty when the core sent none).
  boost::asio::awaitable<Result<std::string>> call(Deadline deadline, std::string command,
                                                   json::value arguments = nullptr);

  // Reports the window's focus; the next core's first frame carries it too.
  boost::asio::awaitable<Result<>> set_focus(Deadline deadline, bool focused);
  // Whether the core could be let go now; true without asking when none runs.
  boost::asio::awaitable<Result<bool>> can_release(Deadline deadline);
  // Runs `action` on the blocking pool with no core running, releasing an
  // idle one first; kErrBusy (Why::kBusy) when that cannot happen at once.
  // The action's own failure comes back with its kind.
  boost::asio::awaitable<Outcome<>> offline(Deadline deadline, std::function<Outcome<>()> action);
  // Closes the core's input and waits for it to end.
  boost::asio::awaitable<Result<>> close(Deadline deadline);
  // As close, telling a healthy core (or, when a prepared update waits, a
  // core started for it) that an orderly exit comes.
  boost::asio::awaitable<Result<>> close_for_exit(Deadline deadline);

  // A page dialog opened or closed; an open one keeps the core.
  void retain_dialog(bool open);

  // The end of the current core process; already fired when none runs.
  std::shared_ptr<Signal> done() const;
  // The running core's process id, 0 when none runs.
  pid_t pid() const;
  // How many core processes were started.
  std::uint64_t starts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host::link
