/*
 * Follows a started game until it ends: its output goes to a log, its exit is recorded and
 * announced, and games that outlived an earlier launcher run are picked up again. start_pipe_log
 * runs one pipe_log coroutine per stream and returns a PipeTask, on which watch_exit waits for a
 * limited time once the process has ended. The running_games table is the shared state; it is
 * changed under its lock, and the watchers compare the pid before they touch an entry. For
 * outlived games a mark takes the place of the child process.
 */
#include "core/game/launch/process_tracking.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/assistant/failures/game_errors.h"
#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/process/game_mark.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace asio = boost::asio;

namespace game::launch {

// Both pipe_log and watch_exit may call this. The atomic exchange lets only the first caller
// delete the file; a failed deletion is ignored and not tried again.
void ArgumentFile::remove() {
  if (removed_.exchange(true)) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

struct PipeTask::Signal {
  // Room for one message, so that a finished() that comes before join() is kept until join()
  // receives it.
  explicit Signal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

PipeTask::PipeTask(const asio::any_io_executor& executor)
    : signal_(std::make_unique<Signal>(executor)) {}
// Defined here because the unique_ptr member needs the complete Signal type to destroy it.
PipeTask::~PipeTask() = default;

// try_send does not wait, which makes the call usable from the destructor in pipe_log.
void PipeTask::finished() {
  signal_->channel.try_send(boost::system::error_code{});
}

// Returns when the signal arrives or the limit passes, without telling which; the other wait is
// cancelled. as_tuple turns that cancellation into a value instead of an exception. The signal is
// used up by the first join, so a second one would wait out the full limit.
asio::awaitable<void> PipeTask::join(std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (signal_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> pipe_log(platform::FileDescriptor stream, std::filesystem::path log_path,
                               std::shared_ptr<ArgumentFile> argument_file,
                               std::shared_ptr<PipeTask> done) {
  // Signals on every way out of the coroutine, including the early return when the log does not
  // open; otherwise join would sit out its limit. Declared first, it is destroyed after reader and
  // log, so the signal comes once both are gone.
  struct Finish {
    std::shared_ptr<PipeTask> done;
    ~Finish() {
      if (done) done->finished();
    }
  } finish{std::move(done)};

  // Without O_CREAT the log must already exist, and O_NOFOLLOW refuses a link in its place.
  // O_APPEND puts each write at the current end, even if something else writes to the same file.
  platform::FileDescriptor log(
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (log.get() < 0) co_return;
  // release() hands the descriptor over, so that reader alone closes it.
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, stream.release());

  std::array<char, kLogChunkBytes> chunk;
  std::size_t copied = 0;
  bool first = true;
  for (;;) {
    auto [error, size] =
        co_await reader.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error || size == 0) break;
    // The argument file goes as soon as the first output arrives. If the game prints nothing,
    // watch_exit removes it after the end.
    if (first && argument_file) argument_file->remove();
    first = false;
    // A failed write loses this chunk only; later ones are still written.
    if (copied < kLogStreamCap)
      (void)platform::write_all(log.get(), std::string_view(chunk.data(), size));
    // Counts what was read, not what was written. Reading goes on past the cap so that the game
    // does not block on a full pipe. The cap is tested before a write, so the last chunk may run
    // over it by up to kLogChunkBytes - 1 bytes.
    copied += size;
  }
}

std::shared_ptr<PipeTask> start_pipe_log(const asio::any_io_executor& executor,
                                         platform::FileDescriptor stream,
                                         std::filesystem::path log_path,
                                         std::shared_ptr<ArgumentFile> argument_file) {
  // Shared by the coroutine and the caller, so either may finish first.
  auto task = std::make_shared<PipeTask>(executor);
  base::spawn_owned(
      executor, pipe_log(std::move(stream), std::move(log_path), std::move(argument_file), task));
  return task;
}

// The order matters: mark the entry as ended, reap, drain the pipes, prepare the report, erase the
// entry, then announce the exit.
asio::awaitable<void> watch_exit(WatchedGame game) {
  const ProcessEnd end = co_await wait_for_end(game.pid);
  state::AppState* state = game.app->state();
  // Looks the entry up afresh on each use, since the table may change while the coroutine is
  // suspended. The pid comparison keeps it from altering the entry of another run of the same
  // instance. The lock covers only the change itself and is not held across a co_await.
  auto with_entry = [&](auto change) {
    if (!state) return;
    if (auto table = state->running_games.lock()) {
      auto found = (*table)->find(game.instance_id);
      if (found != (*table)->end() && found->second.pid == static_cast<std::uint32_t>(game.pid))
        change(**table, found);
    }
  };

  // The child is still unreaped here, so no other process can hold its id
  // until the entry says it has ended. Its bridge secret has no use left.
  with_entry([](auto&, auto found) {
    found->second.exited = true;
    found->second.bridge_token.clear();
  });
  reap(game.pid);
  if (game.argument_file) game.argument_file->remove();

  // Comes before the report is prepared, so output still in the pipes can reach the log. The limit
  // matters when another process keeps a pipe open after the game has ended.
  if (game.standard_output) co_await game.standard_output->join(kPipeJoinLimit);
  if (game.standard_error) co_await game.standard_error->join(kPipeJoinLimit);

  if (game.restore_window && !game.offline_mode) {
    // Without an update runtime the window comes back; with one, only while its exit state is
    // still running.
    const services::UpdateRuntime* updates = game.app->update_runtime();
    if (!updates || updates->exit_state() == services::UpdateRuntime::running)
      game.app->restore_main_window(false);
  }

  const bool exited = end.kind == ProcessEnd::Kind::exited;
  // Stays empty when the process ended other than by exiting, and the game_exit event then carries
  // null as its code.
  std::optional<std::int32_t> code;
  if (exited) code = end.code;
  std::optional<assistant::failures::Report> report;
  if (state)
    report =
        assistant::failures::prepare(*state, game.instance_id, game.started_at, code, std::nullopt);
  if (report) assistant::failures::publish(*game.app, *report);

  // The run is over: a new launch of the instance may start from here.
  with_entry([](auto& table, auto found) { table.erase(found); });

  // Sent after the entry is erased, so a listener that reacts by starting the instance again does
  // not find the old run.
  game.app->emit(
      state::AppEvent::game_exit,
      json::value{{"code", code ? json::value(*code) : json::value()}, {"id", game.instance_id}});
  game.skin_session.reset();
  // The offline launch mode ends with its game, once everything above has
  // been told: an exit that may end the process comes last.
  if (!report && game.offline_mode) game.app->exit(exited ? end.code : 0);
}

namespace {

// Waits, on a thread of its own as wait_for_end does, until the mark is free.
asio::awaitable<void> mark_released(std::filesystem::path mark) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [mark = std::move(mark)](auto handler) {
        // Fetched before the handler is moved into the thread. Posting to this executor resumes
        // the coroutine there instead of on the waiting thread.
        auto executor = asio::get_associated_executor(handler);
        std::thread([mark, handler = std::move(handler), executor]() mutable {
          (void)process::wait_for_game_end(mark);
          asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        }).detach();
      },
      asio::use_awaitable);
}

// The counterpart of watch_exit for a game that is not a child of this process: there is nothing
// to reap and no exit code to learn, so the event carries null. Holding app by shared_ptr keeps it
// alive during the wait.
asio::awaitable<void> watch_outlived(std::shared_ptr<const state::App> app,
                                     process::MarkedGame game) {
  co_await mark_released(game.mark);
  if (state::AppState* state = app->state()) {
    if (auto table = state->running_games.lock()) {
      auto found = (*table)->find(game.instance_id);
      // An entry made by a new launch has outlived unset or another pid, and must stay.
      if (found != (*table)->end() && found->second.outlived && found->second.pid == game.pid)
        (*table)->erase(found);
    }
    if (auto stops = state->stop_requested.lock()) (*stops)->erase(game.instance_id);
  }
  app->emit(state::AppEvent::game_exit, json::value{{"code", nullptr}, {"id", game.instance_id}});
}

}  // namespace

void track_outlived_games(std::shared_ptr<const state::App> app,
                          const asio::any_io_executor& executor) {
  state::AppState* state = app->state();
  if (!state) return;
  for (process::MarkedGame& game : process::marked_games(state->data_dir())) {
    {
      // This inner scope releases the lock before the watcher is spawned. An instance already in
      // the table is skipped, which prevents a second watcher and leaves the existing entry
      // intact.
      auto table = state->running_games.lock();
      if (!table || (*table)->contains(game.instance_id)) continue;
      (**table)[game.instance_id] =
          state::RunningGame{.pid = game.pid, .outlived = true, .start_time = game.start_time};
    }
    // Not owned: it waits for a game that outlives the launcher, on a thread
    // of its own that no stop wakes; the next start tracks it again.
    asio::co_spawn(executor, watch_outlived(app, std::move(game)), asio::detached);
  }
}

}  // namespace game::launch
