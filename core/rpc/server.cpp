#include "core/rpc/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/base/owned_tasks.h"
#include "core/base/runtime.h"
#include "core/content/updates/update_checker.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/game/launch/process_tracking.h"
#include "core/legacy/app_context.h"
#include "core/multiplayer/sessions.h"
#include "core/rpc/context.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"
#include "core/rpc/headless_app.h"
#include "core/rpc/request_loop.h"
#include "core/services/host_update.h"
#include "core/services/update_install.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace rpc {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kExitRetryPace{1};

[[noreturn]] void abort_start(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

// The data directory exactly as given; only its presence and form are checked here.
std::string data_dir_from_environment() {
  const char* value = std::getenv("KESTROVE_CORE_DATA_DIR");
  if (!value) abort_start(kDataDirRequired);
  if (value[0] != '/') abort_start(kDataDirNotAbsolute);
  return value;
}

// The tasks' runtime: the main thread runs it, and with it the intake of
// requests and the writing of frames. Tasks hand blocking work to
// the blocking pool and network transfers run on the HTTP engine's own loop,
// so handlers are short, and a second thread here would mostly be woken for
// what the pool hands back. Measured on an install of 3,000 files: nine
// threads on one loop for everything took 0.73 s and two 0.51 s; this one
// beside curl's own loop spends about a tenth less CPU than those two and is
// done no later.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
};

// The multiplayer sessions end first. While a dedicated server is still
// saving (or a start or join does not give up) the core neither saves nor
// exits: it tells the pages why and asks again, each round bounded by the
// sessions' own waits, until the servers have ended; Java is never killed.
asio::awaitable<void> stop_sessions_for_exit(const Context& context) {
  multiplayer::Multiplayer& sessions = *context.multiplayer;
  sessions.set_closing();
  while (multiplayer::has_active(sessions)) {
    const auto round = std::chrono::steady_clock::now();
    auto stopped = co_await multiplayer::stop_all(sessions, *context.state);
    if (stopped) co_return;
    context.app->emit(state::AppEvent::multiplayer_shutdown_error, json::value(stopped.error()));
    // A round that failed at once is not repeated at once.
    asio::steady_timer pace(co_await asio::this_coro::executor, round + kExitRetryPace);
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Stops the sessions, then the runtime's owned tasks (each cancelled where
// it waits, awaited up to the exit's patience), saves, installs a prepared
// update when the host asked for an orderly exit, and ends the process.
// Failures of the save and the installation are dropped: the exit goes on.
// Requests still running are not waited for.
asio::awaitable<void> exit_task(std::shared_ptr<const Context> context) {
  co_await stop_sessions_for_exit(*context);
  (void)co_await base::stop_owned_tasks(co_await asio::this_coro::executor, base::kExitPatience);
  (void)co_await base::blocking([state = context->state] { return state->save(); });
  if (services::EXIT_REQUESTED.load())
    (void)co_await services::install_prepared_on_exit(
        context->app, std::string(legacy::kVersion),
        [sessions = context->multiplayer] { return multiplayer::has_active(*sessions); });
  context->app->exit(0);
}

// Taken once, when the input ends or when a frame cannot be written. During
// a host-update hand-off or an installation the core stays: how it ends is
// up to them.
void end_of_input(asio::io_context& io, const std::shared_ptr<const Context>& context) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) return;
  if (services::HANDOFF.load() || services::is_installing(*context->update_runtime)) return;
  // Not owned: it is the task that stops the owned ones.
  asio::co_spawn(io, exit_task(context), asio::detached);
}

// Serves the requests of the standard input until it ends.
asio::awaitable<void> serve_host(asio::io_context& io, std::shared_ptr<const Context> context,
                                 std::shared_ptr<FrameWriter> writer) {
  (void)co_await serve_input(STDIN_FILENO, context, std::move(writer), dispatch);
  end_of_input(io, context);
}

}  // namespace

void run() {
  // The application's context comes first, as in the legacy GUI; its builder
  // ends the process itself when it fails.
  const legacy::AppContext application = legacy::app_context();
  (void)application;
  // Writing after the host has gone must fail quietly, not end the core.
  std::signal(SIGPIPE, SIG_IGN);
  std::string data_dir = data_dir_from_environment();

  std::unique_ptr<Runtime> tasks;
  std::shared_ptr<FrameWriter> writer;
  auto context = std::make_shared<Context>();
  try {
    tasks = std::make_unique<Runtime>();
    writer = std::make_shared<FrameWriter>(tasks->io.get_executor(), STDOUT_FILENO);
    context->multiplayer = std::make_shared<multiplayer::Multiplayer>();
    context->update_runtime = std::make_shared<services::UpdateRuntime>();
  } catch (const std::exception& error) {
    abort_start(std::string(kInitializationFailed) + ": " + error.what());
  }

  writer->on_broken([&io = tasks->io, weak = std::weak_ptr<const Context>(context)] {
    if (auto held = weak.lock()) end_of_input(io, held);
  });

  auto state = state::AppState::create(data_dir);
  if (!state) abort_start(state.error());
  context->state = *state;
  // An earlier core that ended abruptly may have left access tokens behind.
  game::launch::sweep_argument_files(context->state->data_dir());
  context->app = std::make_shared<HeadlessApp>(context->state, writer, context->update_runtime);
  // Games a closed launcher left running still count before the first request.
  game::launch::track_outlived_games(context->app, tasks->io.get_executor());

  // Input that came before the ready frame is read only after it: the
  // frame is first in the writer's line.
  writer->write(ready_frame());
  asio::co_spawn(tasks->io, serve_host(tasks->io, context, writer), asio::detached);
  content::updates::start(context->app, tasks->io.get_executor());
  tasks->io.run();
  std::_Exit(0);  // not reached: the exit task ends the process
}

}  // namespace rpc
