/*
 * Runs a hosting start in two parts. multiplayer_start does the checks, claims the instance and
 * spawns start_task, then returns the job id while the task goes on. The task calls start_inner,
 * which gets a game port from an opened world or from start_server, writes the session record,
 * runs the network step and promotes the session to running. Both parts share the tables in
 * Multiplayer, each behind its own lock, and the job's cancel flag. A server's record goes into
 * the table before the wait for readiness, so that a failure from then on can find its `stop` and
 * fire it.
 */
#include "core/multiplayer/hosting_start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "core/base/owned_tasks.h"
#include "core/base/uuid.h"
#include "core/game/install/companion_base_version.h"
#include "core/jobs/job.h"
#include "core/multiplayer/dedicated_server.h"
#include "core/multiplayer/lan_world.h"
#include "core/multiplayer/network_step.h"
#include "core/multiplayer/server_process.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace asio = boost::asio;

namespace multiplayer {
namespace {

// The instance's place in `preparing` for as long as its start runs.
class Preparing {
 public:
  // Testing and claiming are one insert under the lock, so of two starts for the same instance
  // arriving together exactly one gets `second` true and the other is refused.
  static Result<Preparing> enter(Multiplayer& sessions, std::string instance) {
    auto table = sessions.preparing.lock();
    if (!table) return fail(std::string(kPreparingLockBroken));
    if (!(*table)->insert(instance).second) return fail(std::string(kAlreadyPreparing));
    return Preparing(sessions, std::move(instance));
  }
  // Takes the pointer out of `other`, whose destructor then does nothing. Without that, the first
  // move, out of `enter` or into the task, would release the claim while the start still runs.
  Preparing(Preparing&& other) noexcept
      : sessions_(std::exchange(other.sessions_, nullptr)), instance_(std::move(other.instance_)) {}
  Preparing& operator=(Preparing&&) = delete;
  ~Preparing() { leave(); }

  // Lets the instance go; once is enough.
  void leave() {
    // A null pointer marks a claim already released or moved away. start_task calls this early and
    // the destructor calls it again; by then a newer start may hold the same instance, and its
    // entry must not be erased.
    if (!sessions_) return;
    if (auto table = std::exchange(sessions_, nullptr)->preparing.lock())
      (*table)->erase(instance_);
  }

 private:
  Preparing(Multiplayer& sessions, std::string instance)
      : sessions_(&sessions), instance_(std::move(instance)) {}
  Multiplayer* sessions_;
  std::string instance_;
};

// A dedicated server of the instance still holds the world: one not yet
// asked to stop, or one asked that has not exited (it may still be saving
// into the same server folder).
Result<void> check_no_server(Multiplayer& sessions, const std::string& instance) {
  auto table = sessions.sessions.lock();
  if (!table) return fail(std::string(kSessionsLockBroken));
  for (const auto& [id, session] : **table) {
    // A "join" session of the same instance hosts nothing here, so it does not stand in the way.
    if (session.info.instance != instance || session.info.mode == "join") continue;
    // change_and_stop empties `stop` when it fires it, so a filled one means the session was not
    // asked to stop. After that only a server still counts, until its `finished` turns true.
    if (session.stop || (session.info.mode == "server" && !session.finished.value()))
      return fail(std::string(kServerAlreadyHosted));
  }
  return {};
}

// Fires the session's stop, if it still has one, after `change` of its record.
template <class Change>
bool change_and_stop(Multiplayer& sessions, const std::string& id, Change change) {
  // The change and the firing happen under one lock, so others reading the table see the new
  // status together with the emptied `stop`. False means only that the lock failed; an unknown id
  // or a `stop` already taken still gives true.
  auto table = sessions.sessions.lock();
  if (!table) return false;
  auto found = (*table)->find(id);
  if (found == (*table)->end()) return true;
  change(found->second.info);
  if (auto stop = std::exchange(found->second.stop, std::nullopt)) stop->fire();
  return true;
}

// What either way of opening the game hands on to start_inner; `directory` stays empty for an
// opened world.
struct GameSide {
  std::uint16_t port = 0;
  std::optional<std::string> directory;
};

// Holds references to locals of start_task, so it is good only while that coroutine's frame lives.
// start_task awaits start_inner to its end, which keeps this true across suspensions.
struct Start {
  jobs::Job& job;
  Multiplayer& sessions;
  const StartRequest& request;
  state::AppState& state;
  base::CancelFlag cancel;
};

// Waits for the server's ready line, its exit, the cancel or the time limit.
asio::awaitable<bool> wait_until_ready(const WatchReceiver& ready, const base::CancelFlag& cancel) {
  // A steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kServerReadyLimit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the ready value, so a cancelled start fails even if the ready line has come in
    // meanwhile.
    if (now >= deadline || cancel->load()) co_return false;
    if (ready.value()) co_return true;
    if (ready.closed()) co_return false;  // the watcher ended: the server exited
    // Sleeps at most one second at a time, because the cancel flag is a plain value the loop has
    // to look at again. With 0.4 s left, the wait is 0.4 s. The result is dropped since the next
    // turn reads the state anew.
    const auto left = deadline - now;
    (void)co_await ready.wait_true(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
  }
}

asio::awaitable<Result<GameSide>> start_server(Start& start, const state::Instance& instance,
                                               const std::string& version, WatchSender finished,
                                               const WatchReceiver& finished_receiver) {
  // Held until this coroutine returns, thus through preparing, launching and the wait for
  // readiness. An empty guard is reported as a cancel.
  std::optional<base::AsyncMutex::Guard> file_task =
      co_await start.job.lock_operation(jobs::Job::Waiting::reported);
  if (!file_task) co_return fail(std::string(kHostingCancelled));
  KS_CO_TRY_ASSIGN(PreparedServer server,
                   co_await prepare_server(start.job.reporter(), start.state, instance,
                                           start.request, version, start.cancel));
  start.job.begin(kStepGamePort);
  KS_CO_TRY_ASSIGN(LaunchedServer launched, launch_server(server));

  auto [ready, ready_receiver] = watch(false);
  auto [stop, stop_receiver] = one_shot();
  const std::string& id = start.job.id();
  const std::string directory = server.folder.string();
  {
    // The process already runs at this point, so a failure here has to pass its pid and input to
    // let_go before returning. The enclosing scope releases the lock before the long wait below;
    // change_and_stop takes the same lock.
    auto table = start.sessions.sessions.lock();
    if (!table) {
      let_go(launched.pid, std::move(launched.input));
      co_return fail(std::string(kSessionsLockBroken));
    }
    Session session;
    // The record keeps the sending end of `stop` while the watcher gets the receiving end, so
    // whoever finds the session by id can ask the server to exit.
    session.stop = std::move(stop);
    session.finished = finished_receiver;
    session.start_cancel = start.cancel;
    session.info = {.id = id,
                    .instance = start.request.instance,
                    .mode = "server",
                    .network = start.request.network,
                    .code = "",
                    .address = host_port("127.0.0.1", server.port),
                    .directory = directory,
                    .status = "preparing",
                    .error = std::nullopt,
                    .expires = unix_now() + kSessionSeconds};
    (**table)[id] = std::move(session);
  }
  // The sending ends of `ready` and `finished` move to the watcher. No copy stays here, which is
  // why the end of the watcher shows as `closed` in wait_until_ready.
  watch_server(co_await asio::this_coro::executor, std::move(launched), std::move(ready),
               std::move(finished), std::move(stop_receiver));

  if (!co_await wait_until_ready(ready_receiver, start.cancel)) {
    // The record stays in the table after the stop is fired. Its `finished` is still false while
    // the server shuts down, so check_no_server refuses a new start for that time.
    change_and_stop(start.sessions, id, [](SessionInfo& info) {
      info.status = "stopping";
      info.error = std::string(kServerNotReadyError);
    });
    co_return fail(std::string(kServerNotReady) + (server.folder / kConsoleLog).string());
  }
  // The save's session.lock and the file-task lock go with `server` and `file_task`.
  co_return GameSide{server.port, directory};
}

asio::awaitable<Result<SessionInfo>> start_inner(Start& start) {
  const StartRequest& request = start.request;
  KS_CO_TRY_ASSIGN(state::Instance instance, start.state.instance(request.instance));
  KS_CO_TRY_ASSIGN(std::string version, game::install::base_mc(start.state, instance));
  // Made for both modes since the session and the network step want a receiver either way; only a
  // server start passes the sender on.
  auto [finished, finished_receiver] = watch(false);
  start.job.begin(kStepComponents);

  GameSide game;
  if (request.mode == "world") {
    if (start.cancel->load()) co_return fail(std::string(kHostingCancelled));
    start.job.begin(kStepGamePort);
    // Later steps use the port this call answers with, not the one in the request.
    KS_CO_TRY_ASSIGN(game.port,
                     co_await open_world_to_lan(start.state, request.instance, request.port));
  } else {
    KS_CO_TRY_ASSIGN(game, co_await start_server(start, instance, version, std::move(finished),
                                                 finished_receiver));
  }

  const std::string& id = start.job.id();
  // Counted afresh once the game side is up, replacing the earlier value in a server's record. The
  // network step gets the same number as the session.
  const std::uint64_t expires = unix_now() + kSessionSeconds;
  SessionInfo info{.id = id,
                   .instance = request.instance,
                   .mode = request.mode,
                   .network = request.network,
                   .code = "",
                   .address = host_port("127.0.0.1", game.port),
                   .directory = game.directory,
                   .status = "preparing",
                   .error = std::nullopt,
                   .expires = expires};
  {
    auto table = start.sessions.sessions.lock();
    if (!table) co_return fail(std::string(kSessionsLockBroken));
    auto found = (*table)->find(id);
    // A server start finds the record start_server made and replaces only `info`, because
    // overwriting the whole session would lose its `stop`. An opened world has no record yet and
    // gets one without a `stop`.
    if (found != (*table)->end()) {
      found->second.info = std::move(info);
    } else {
      Session session;
      session.info = std::move(info);
      session.finished = finished_receiver;
      session.start_cancel = start.cancel;
      (*table)->emplace(id, std::move(session));
    }
  }

  start.job.begin(kStepEntrance);
  NetworkStepInput input{.app = start.job.app_ptr(),
                         .job_id = id,
                         .instance_id = request.instance,
                         .network = request.network,
                         .game_port = game.port,
                         .max_players = request.max_players,
                         .p2p_method = request.p2p_method,
                         .address = request.address,
                         .version = version,
                         .cancel = start.cancel,
                         .finished = finished_receiver,
                         .session_expiry = expires};
  Result<Entrance> entrance = co_await network_step(std::move(input));
  if (!entrance) {
    // The failure goes into the session's record before the job reports it, so both carry the same
    // error.
    KS_CO_TRY(record_network_failure(start.sessions, id, entrance.error()));
    co_return fail(entrance.error());
  }
  co_return co_await promote_to_running(start.sessions, id, std::move(*entrance));
  // An opened world's `finished` sender goes here, its value still false.
}

// Owns the job, the claim and the request by value, as multiplayer_start has returned long before
// this ends. `sessions` is a reference and must outlive the task.
asio::awaitable<void> start_task(jobs::Job job, Preparing preparing, Multiplayer& sessions,
                                 StartRequest request) {
  Start start{job, sessions, request, job.state(), job.cancel_flag()};
  Result<SessionInfo> outcome = fail(std::string(kStartInterrupted));
  try {
    outcome = co_await start_inner(start);
  } catch (...) {
    // A server already started must not be left running unasked.
    change_and_stop(sessions, job.id(), [](SessionInfo&) {});
    preparing.leave();
    job.finish_interrupted();
    co_return;
  }
  // Sent before the job finishes, so a listener has the session's data by the time the success is
  // reported.
  if (outcome) job.app().emit(state::AppEvent::multiplayer_session, to_json(*outcome));
  // The start has ended before its end is reported: a player who starts
  // again on the report must not be told the instance is still preparing.
  preparing.leave();
  job.finish(outcome ? Result<std::string>(std::string(kStartReady))
                     : Result<std::string>(fail(outcome.error())));
}

}  // namespace

asio::awaitable<Result<std::string>> multiplayer_start(state::AppState& state,
                                                       std::shared_ptr<state::App> app,
                                                       Multiplayer& sessions,
                                                       StartRequest request) {
  // The checks run before anything is claimed or created, so a refused request leaves no job and
  // no entry behind.
  KS_CO_TRY(state.instance(request.instance));
  KS_CO_TRY(check_start_request(state, request));
  KS_CO_TRY(check_no_server(sessions, request.instance));
  // From here a failing return releases the instance through the destructor of `preparing`; after
  // the spawn the task owns the claim.
  KS_CO_TRY_ASSIGN(Preparing preparing, Preparing::enter(sessions, request.instance));
  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job, jobs::Job::start(std::move(app), state, job_id,
                                                   {kStartFailed, kStartInterrupted}));
  // Registered before the task is spawned, since the task begins these steps by name.
  job.register_steps(
      {std::string(kStepComponents), std::string(kStepGamePort), std::string(kStepEntrance)});
  auto executor = co_await asio::this_coro::executor;
  base::spawn_owned(executor,
                    start_task(std::move(job), std::move(preparing), sessions, std::move(request)));
  co_return job_id;
}

}  // namespace multiplayer
