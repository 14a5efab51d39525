/*
 * Turns closes, exit codes and restarts into one shutdown sequence at a time, and ends the shell's
 * main loop only once the update runtime's state is exit_allowed. A close is refused, put to the
 * player or handed to on_run_event(), which claims the exit with try_begin_exit() and spawns
 * exit_sequence() on the runtime. The sequence ends by posting a fresh request to the main thread;
 * that second pass finds exit_allowed and reaches the shell through let_through(). The two flags,
 * asking_ and restart_pending_, belong to the main thread, so the coroutines get at them only by
 * posting.
 */
#include "core/legacy/door/exit_flow.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/legacy/app_context.h"
#include "core/multiplayer/sessions.h"
#include "core/rpc/context.h"
#include "core/rpc/host_controls.h"
#include "core/services/update_install.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/dialog_words.h"
#include "platform/own_executable.h"

namespace legacy::door {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kTaskPollPace{100};

// A view need not end in a null byte, so its length is passed as the precision.
void to_standard_error(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// Replaces this process with a new start of the same program and arguments.
std::string start_again(const std::vector<std::string>& arguments) {
  auto program = platform::own_executable();
  if (!program) return program.error().text();
  std::vector<char*> argv;
  argv.push_back(program->data());
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // A successful execv discards the stdio buffers with the old program, so they are written out
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program->c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return.
  return std::string("exec: ") + std::strerror(errno);
}

}  // namespace

// The lambdas hold the context by shared pointer, so it lives at least as long as the steps do.
ExitSteps real_exit_steps(std::shared_ptr<rpc::Context> context,
                          std::vector<std::string> arguments) {
  ExitSteps steps;
  steps.sessions_active = [context] { return multiplayer::has_active(*context->multiplayer); };
  steps.set_closing = [context](bool closing) {
    closing ? context->multiplayer->set_closing() : context->multiplayer->clear_closing();
  };
  steps.stop_sessions = [context] {
    return multiplayer::stop_all(*context->multiplayer, *context->state);
  };
  steps.save = [context] { return context->state->save(); };
  steps.page_language = [context]() -> std::string_view {
    auto database = context->state->database.lock();
    return state::page_language(database ? (*database)->settings.language : std::string());
  };
  // A coroutine lambda reads its captures through the closure object, so the stored step must
  // outlive the installation it started.
  steps.install_prepared = [context]() -> boost::asio::awaitable<Result<void>> {
    auto installed = co_await services::install_prepared_on_exit(
        context->app, std::string(legacy::kVersion),
        [sessions = context->multiplayer] { return multiplayer::has_active(*sessions); });
    if (!installed) co_return fail(installed.error());
    co_return Result<void>{};
  };
  steps.idle = [context] { return rpc::may_release(*context, 0); };
  steps.cancel_tasks = [context] {
    // Only raises the flags and leaves the entries in place; tasks_left() turns false once the
    // table has been emptied elsewhere.
    auto flags = context->state->cancel_flags.lock();
    if (!flags) return;
    for (auto& [id, flag] : **flags) flag->store(true);
  };
  // A broken table is not waited for.
  steps.tasks_left = [context] {
    auto flags = context->state->cancel_flags.lock();
    return flags && !(*flags)->empty();
  };
  steps.restart = [arguments = std::move(arguments)] { return start_again(arguments); };
  steps.window_exists = [] { return true; };
  steps.report = to_standard_error;
  steps.shutdown_error = [context](std::string sentence) {
    context->app->emit(state::AppEvent::multiplayer_shutdown_error, json::value(sentence));
  };
  return steps;
}

// Keeps references to the shell and the update runtime, and its detached coroutines and posted
// work use `this`: all three must outlive whatever is still running.
ExitFlow::ExitFlow(legacy::shell::Shell& shell, const services::UpdateRuntime& updates,
                   boost::asio::any_io_executor runtime, ExitSteps steps)
    : shell_(shell), updates_(updates), runtime_(std::move(runtime)), steps_(std::move(steps)) {}

// An updater whose lock a crash left broken would otherwise keep the
// window from ever closing: it counts as not busy here.
bool ExitFlow::update_busy() const {
  {
    // This lock only probes for a broken one and is released at the end of the block, before
    // is_busy() is called.
    auto transfer = updates_.transfer.lock();
    if (!transfer) return false;
  }
  return services::is_busy(updates_);
}

bool ExitFlow::on_close_requested(std::string_view) {
  if (update_busy()) return false;
  // With an exit under way, on_run_event(0) does nothing; after exit_allowed it passes straight to
  // the shell. While the question is open, further closes are dropped, so it is asked once.
  if (updates_.exit_state() != services::UpdateRuntime::running || asking_) {
    if (!asking_) on_run_event(0);
    return false;
  }
  // A failed idle check counts as not idle, so the player is asked rather than the core let go.
  auto idle = steps_.idle();
  if (idle && *idle) {
    on_run_event(0);
    return false;
  }
  // Games, tasks, plans or sessions: the player decides, as in the desktop host.
  asking_ = true;
  const state::QuitWords& words =
      state::quit_words(steps_.page_language ? steps_.page_language() : "zh-CN");
  legacy::shell::Question question{
      .title = std::string(words.title),
      .text = std::string(words.text) + "\n" + std::string(words.detail),
      .answers = {std::string(words.stay), std::string(words.quit)}};
  // The choice is an index into answers: 1 is quit, anything else stays. It is posted because
  // asking_ may change only on the main thread.
  shell_.ask(std::move(question), [this](int choice) {
    shell_.post([this, choice] {
      asking_ = false;
      // Not owned, as the sequence it leads to: they stop the owned tasks.
      if (choice == 1) asio::co_spawn(runtime_, quit_after_cancelling(), asio::detached);
    });
  });
  return false;
}

// Cancelling is cooperative: the flags are raised, then the table is polled until it is empty or
// ten seconds have passed. The exit is requested either way.
asio::awaitable<void> ExitFlow::quit_after_cancelling() {
  steps_.cancel_tasks();
  const auto deadline = std::chrono::steady_clock::now() + kCancelledTasksPatience;
  asio::steady_timer pace(runtime_);
  while (steps_.tasks_left() && std::chrono::steady_clock::now() < deadline) {
    pace.expires_after(kTaskPollPace);
    co_await pace.async_wait(asio::use_awaitable);
  }
  request_exit(0);
}

void ExitFlow::request_exit(std::optional<int> code) {
  shell_.post([this, code] { on_run_event(code); });
}

// An absent code ends as 0. A restart skips the busy check, and sets restart_pending_ before
// trying to claim the exit: if a sequence for code 0 already runs, its final request still becomes
// a restart.
void ExitFlow::on_run_event(std::optional<int> code) {
  if (updates_.exit_state() == services::UpdateRuntime::exit_allowed) {
    let_through(restart_pending_ ? kRestartCode : code.value_or(0));
    return;
  }
  if (code == kRestartCode) {
    // Started again only after the same orderly end, less the installation.
    restart_pending_ = true;
    if (services::try_begin_exit(updates_)) start_sequence(code, false);
    return;
  }
  if (update_busy()) return;
  if (!services::try_begin_exit(updates_)) return;
  start_sequence(code, true);
}

void ExitFlow::start_sequence(std::optional<int> code, bool install) {
  // Not owned: the sequence stops the owned tasks and must outlive that stop.
  asio::co_spawn(runtime_, exit_sequence(code, install), asio::detached);
}

asio::awaitable<void> ExitFlow::exit_sequence(std::optional<int> code, bool install) {
  // No new join is taken on from here; an exit that gives up allows them again.
  steps_.set_closing(true);
  if (steps_.sessions_active()) {
    auto stopped = co_await steps_.stop_sessions();
    // A failed stop undoes the closing mark, the exit state and a pending restart, so the next
    // request can start a sequence from the beginning.
    if (!stopped) {
      steps_.set_closing(false);
      services::resume_running(updates_);
      shell_.post([this] { restart_pending_ = false; });
      steps_.shutdown_error(stopped.error());
      co_return;
    }
  }
  // What the tasks still write lands before the save; one stuck in a
  // blocking step past the patience is left to the end of the process.
  (void)co_await base::stop_owned_tasks(runtime_, steps_.tasks_patience);
  // A failed save is reported but does not hold up the exit.
  if (auto saved = steps_.save(); !saved) {
    std::string line = std::string(kShutdownSavePrefix) + saved.error();
    steps_.report(line);
    if (steps_.window_exists()) {
      const state::QuitWords& words =
          state::quit_words(steps_.page_language ? steps_.page_language() : "zh-CN");
      shell_.show_message(std::string(words.save_failed), saved.error(), std::string(words.got_it));
    }
  }
  if (install) (void)co_await steps_.install_prepared();
  // Must come before the request: in the exiting state on_run_event() would drop it and the main
  // loop would never end.
  services::allow_exit(updates_);
  request_exit(code.value_or(0));
}

void ExitFlow::let_through(int code) {
  if (code == kRestartCode) {
    // restart() comes back only on failure, so the lines after it are the failure path, which ends
    // with status 1.
    std::string failure = steps_.restart();
    steps_.report("Kestrove restart: " + failure);
    shell_.request_exit(1);
    return;
  }
  shell_.request_exit(code);
}

}  // namespace legacy::door
