#pragma once
// How the legacy window's application ends: a close of the window becomes
// an exit request, every exit request passes through one orderly sequence
// (sessions stopped, the runtime's owned tasks stopped and awaited, state
// saved, a prepared update installed) guarded by the update runtime's exit
// state, and only then does the main loop end.
// A restart runs the same sequence without the installation, then starts
// the program again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/owned_tasks.h"
#include "core/base/result.h"
#include "core/legacy/shell/shell_interface.h"

namespace rpc {
struct Context;
}
namespace services {
class UpdateRuntime;
}

namespace legacy::door {

// The exit code of a restart request.
inline constexpr int kRestartCode = 2147483647;
inline constexpr std::string_view kShutdownSavePrefix = "Kestrove shutdown save: ";
// How long a quit the player confirmed waits for the cancelled tasks.
inline constexpr std::chrono::seconds kCancelledTasksPatience{10};

// The steps the sequence takes, each replaceable for a test.
struct ExitSteps {
  std::function<bool()> sessions_active;
  std::function<void(bool closing)> set_closing;
  std::function<boost::asio::awaitable<Result<void>>()> stop_sessions;
  std::function<Result<void>()> save;
  std::function<boost::asio::awaitable<Result<void>>()> install_prepared;
  // Whether the core may be let go without asking (the desktop host's question).
  std::function<Result<bool>()> idle;
  // Sets every task's cancel flag; then whether any task is left.
  std::function<void()> cancel_tasks;
  std::function<bool()> tasks_left;
  // Starts the program again; returns only when that failed, with the reason.
  std::function<std::string()> restart;
  // Whether window "main" exists (a failed save is then also shown there).
  std::function<bool()> window_exists;
  // The language the pages show ("zh-CN", "en" or "ru"), which the quit
  // question follows.
  std::function<std::string_view()> page_language;
  // Where the sequence's stderr lines go.
  std::function<void(std::string_view line)> report;
  // "multiplayer-shutdown-error" with the stop's sentence, to every page.
  std::function<void(std::string sentence)> shutdown_error;
  // How long the sequence waits for the runtime's owned tasks it stops
  // before the save.
  std::chrono::steady_clock::duration tasks_patience = base::kExitPatience;
};

// The steps over the real shared state; `arguments` are the process
// arguments after the program name, for a restart.
ExitSteps real_exit_steps(std::shared_ptr<rpc::Context> context,
                          std::vector<std::string> arguments);

class ExitFlow {
 public:
  ExitFlow(legacy::shell::Shell& shell, const services::UpdateRuntime& updates,
           boost::asio::any_io_executor runtime, ExitSteps steps);

  // The window manager asks to close `window`. The window never closes by
  // itself (false); the close becomes an exit request with code 0 unless an
  // update is busy, and asks first while the core is not idle.
  bool on_close_requested(std::string_view window);

  // An exit request (a close, a signal, the page, the offline end, the
  // updater's restart). Main thread. Ends the main loop only when allowed.
  void on_run_event(std::optional<int> code);

  // From any thread: the same request, delivered on the main thread.
  void request_exit(std::optional<int> code);

 private:
  bool update_busy() const;
  void start_sequence(std::optional<int> code, bool install);
  boost::asio::awaitable<void> exit_sequence(std::optional<int> code, bool install);
  boost::asio::awaitable<void> quit_after_cancelling();
  void let_through(int code);

  legacy::shell::Shell& shell_;
  const services::UpdateRuntime& updates_;
  boost::asio::any_io_executor runtime_;
  ExitSteps steps_;
  bool asking_ = false;           // main thread
  bool restart_pending_ = false;  // main thread
};

}  // namespace legacy::door
