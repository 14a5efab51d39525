/*
 * Keeps the table of sessions and moves each through its states: a start's entrance is attached on
 * promotion, an ended session is noticed when the table is listed, and a stop takes the handles
 * out and shuts them. Slow steps follow one pattern: change the status and move the handles out
 * under the lock, release it, wait, then lock and look the session up again. The status set before
 * the wait is what tells a start finishing meanwhile that it came too late. Quitting chains these
 * steps, dedicated servers first.
 */
#include "core/multiplayer/sessions.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/base/pacing.h"
#include "core/base/wall_clock.h"
#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/multiplayer/ipv6_literal.h"
#include "core/multiplayer/session_terracotta.h"
#include "core/state/app_state.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;

// as_tuple makes a cancelled wait return early instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void fire_stop(Session& session) {
  if (!session.stop) return;
  // Moving out of an optional leaves it engaged, so the reset is what marks the stop as used. A
  // second call then finds nothing and returns.
  OneShotSender stop = std::move(*session.stop);
  session.stop.reset();
  stop.fire();
}

// A stop also gives up a start still setting the session up. Called with
// no table locked: the job's wake-ups run here.
void cancel_start(const base::CancelFlag& start_cancel) {
  if (!start_cancel) return;
  // A flag that belongs to a job is raised through its cancellation, which also wakes what waits
  // on it; for another flag, setting the value is all there is to do.
  if (auto cancellation = jobs::Cancellation::of(start_cancel))
    cancellation->raise();
  else
    start_cancel->store(true);
}

// A handle the session does not have is skipped, so a dedicated server without a network handle
// ends by `finished` or by time alone. The expiry second itself counts as ended: with expires
// 1000, now 1000 is over and 999 is not.
bool has_ended(const Session& session, std::uint64_t now) {
  if (session.relay && !session.relay->alive()) return true;
  if (session.p2p && !session.p2p->alive()) return true;
  if (session.terracotta && !room_alive(*session.terracotta)) return true;
  return session.finished.value() || now >= session.info.expires;
}

// Marks a running session that has ended "disconnected", its handles dropped.
void refresh(Session& session, std::uint64_t now) {
  // Only "running" is changed, so a session being stopped or already failed keeps its own status
  // and error. The stop sender stays in place, so a server running on past the expiry can still be
  // asked to stop.
  if (session.info.status != "running" || !has_ended(session, now)) return;
  session.relay.reset();
  session.p2p.reset();
  std::optional<std::string> failure;
  if (session.terracotta) {
    // Read before the reset below, which lets go of the room and its recorded failure.
    failure = room_failure(*session.terracotta);
    session.terracotta.reset();
  }
  session.info.code.clear();
  session.info.status = "disconnected";
  session.info.error = failure ? std::move(*failure) : std::string(kSessionEnded);
}

// Whether a table holds anything; a broken one counts as empty.
template <class Table>
bool holds_entries(base::Guarded<Table>& table) {
  auto locked = table.lock();
  return locked && !(*locked)->empty();
}

// Fires the stop of every dedicated server and waits for each to end, at
// most the server wait each. Other sessions are left as they are.
asio::awaitable<Result<void>> stop_servers(Multiplayer& multiplayer) {
  // Receivers are copied out under the lock and waited on after it is released, so listing and
  // stopping go on working while servers save.
  std::vector<WatchReceiver> saving;
  {
    auto sessions = multiplayer.sessions.lock();
    if (!sessions) co_return fail(std::string(kSessionsLockBroken));
    for (auto& [id, session] : **sessions) {
      if (session.info.mode != "server") continue;
      if (session.stop) {
        fire_stop(session);
        session.info.status = "stopping";
      }
      // Also collects servers whose stop was fired earlier, so a repeated quit waits for them
      // again instead of taking them for ended.
      if (!session.finished.value()) saving.push_back(session.finished);
    }
  }
  // The waits run one after another, each with its own limit: three servers at 45 seconds each can
  // take up to 135 seconds in all. The first to exceed its limit ends the whole step.
  for (const WatchReceiver& finished : saving) {
    bool ended = co_await finished.wait_true(base::paced(multiplayer.timings().server_exit));
    if (!ended) co_return fail(std::string(kServersKeptRunning));
  }
  co_return Result<void>{};
}

// Cancels every job and pending join and waits for the starts and joins to
// give up, at most the preparation wait.
asio::awaitable<Result<void>> cancel_preparations(Multiplayer& multiplayer,
                                                  state::AppState& state) {
  // The ids are copied so that jobs::cancel runs with the flag table unlocked.
  std::vector<std::string> jobs_running;
  if (auto flags = state.cancel_flags.lock())
    for (const auto& [id, flag] : **flags) jobs_running.push_back(id);
  for (const std::string& id : jobs_running) jobs::cancel(state, id);
  if (auto joins = multiplayer.joins.lock())
    for (auto& [key, flag] : **joins) flag->store(true);

  // One deadline for all starts and joins together, unlike the wait for each server.
  const auto deadline =
      std::chrono::steady_clock::now() + base::paced(multiplayer.timings().preparations);
  // Nothing is removed here: the loop only polls until the starts and joins have taken out their
  // own entries. At the default timings, 45000 ms in steps of 150 ms, that is about 300 looks.
  // Empty tables pass without a wait.
  while (holds_entries(multiplayer.joins) || holds_entries(multiplayer.preparing)) {
    if (std::chrono::steady_clock::now() > deadline) co_return fail(std::string(kStillPreparing));
    co_await pause(base::paced(multiplayer.timings().poll));
  }
  co_return Result<void>{};
}

// Takes every entrance out of the sessions, shuts them and marks every
// session stopped.
asio::awaitable<Result<void>> close_entrances(Multiplayer& multiplayer) {
  // Shutting these down suspends the coroutine, so they are moved here first and shut after the
  // lock is released.
  std::vector<p2p::Running> entrances;
  std::vector<std::shared_ptr<terracotta::Running>> rooms;
  {
    auto sessions = multiplayer.sessions.lock();
    if (!sessions) co_return fail(std::string(kSessionsLockBroken));
    for (auto& [id, session] : **sessions) {
      session.relay.reset();
      if (session.p2p) entrances.push_back(std::move(*session.p2p));
      // A moved-from optional still counts as set; without the reset, has_active would go on
      // seeing a connection.
      session.p2p.reset();
      if (session.terracotta) rooms.push_back(std::move(session.terracotta));
      fire_stop(session);
      session.info.status = "stopping";
    }
  }
  for (p2p::Running& entrance : entrances) co_await entrance.shutdown(p2p::kShutdown);
  for (auto& room : rooms) co_await shut_down_room(std::move(room));
  // Locked afresh and walked from the start, because the table may have changed during the waits
  // and references from the first pass may be stale.
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) co_return fail(std::string(kSessionsLockBroken));
  for (auto& [id, session] : **sessions) {
    session.info.status = "stopped";
    session.info.code.clear();
  }
  co_return Result<void>{};
}

}  // namespace

json::value to_json(const SessionInfo& info) {
  json::object out;
  out["id"] = info.id;
  out["instance"] = info.instance;
  out["mode"] = info.mode;
  out["network"] = info.network;
  out["code"] = info.code;
  out["address"] = info.address;
  out["directory"] = info.directory ? json::value(*info.directory) : json::value(nullptr);
  out["status"] = info.status;
  out["error"] = info.error ? json::value(*info.error) : json::value(nullptr);
  out["expires"] = info.expires;
  return out;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  if (is_ipv6_literal(host)) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::uint64_t unix_now() {
  return base::seconds();
}

asio::awaitable<void> shut_down(Entrance entrance) {
  if (entrance.terracotta) co_await shut_down_room(std::move(entrance.terracotta));
  if (entrance.p2p) co_await entrance.p2p->shutdown(p2p::kShutdown);
  entrance.p2p.reset();
  entrance.relay.reset();
}

asio::awaitable<Result<SessionInfo>> promote_to_running(Multiplayer& multiplayer, std::string id,
                                                        Entrance entrance) {
  // Filled in under the lock but acted on after it, since shutting the entrance down has to wait.
  // Nothing is moved out of the entrance on a refusal, so it is still whole then.
  std::string refusal;
  {
    auto sessions = multiplayer.sessions.lock();
    if (!sessions) {
      refusal = kSessionsLockBroken;
    } else if (auto found = (*sessions)->find(id); found == (*sessions)->end()) {
      refusal = kSessionLost;
    } else if (found->second.info.status != "preparing") {
      // Stopped while the entrance was being opened.
      refusal = kHostingCancelled;
    } else {
      Session& session = found->second;
      session.info.code = std::move(entrance.code);
      session.info.address = std::move(entrance.address);
      session.info.status = "running";
      // Without an expiry of its own, the entrance leaves the session's as it was.
      if (entrance.expires) session.info.expires = *entrance.expires;
      session.relay = std::move(entrance.relay);
      session.p2p = std::move(entrance.p2p);
      session.terracotta = std::move(entrance.terracotta);
      co_return session.info;
    }
  }
  // Reached only on a refusal. On success the handles already belong to the session and the copy
  // made under the lock was returned.
  co_await shut_down(std::move(entrance));
  co_return fail(std::move(refusal));
}

Result<void> record_network_failure(Multiplayer& multiplayer, std::string_view id,
                                    std::string_view sentence) {
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) return fail(std::string(kSessionsLockBroken));
  auto found = (*sessions)->find(std::string(id));
  if (found == (*sessions)->end()) return {};
  Session& session = found->second;
  // Fired whatever the status, so a dedicated server already launched for this session does not
  // run on without an entrance.
  fire_stop(session);
  if (session.info.status == "preparing") {
    session.info.status = "network-error";
    session.info.error = std::string(sentence);
  }
  return {};
}

// Listing is also what detects ended sessions: refresh is called from here alone, so a dead
// connection keeps the status "running" until the next listing.
Result<std::vector<SessionInfo>> multiplayer_sessions(Multiplayer& multiplayer) {
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) return fail(std::string(kSessionsLockBroken));
  const std::uint64_t now = unix_now();
  std::vector<SessionInfo> listed;
  listed.reserve((*sessions)->size());
  for (auto& [id, session] : **sessions) {
    refresh(session, now);
    listed.push_back(session.info);
  }
  return listed;
}

asio::awaitable<Result<void>> multiplayer_stop(Multiplayer& multiplayer, std::string id) {
  WatchReceiver finished;
  std::optional<p2p::Running> entrance;
  std::shared_ptr<terracotta::Running> room;
  base::CancelFlag start_cancel;
  {
    auto sessions = multiplayer.sessions.lock();
    if (!sessions) co_return fail(std::string(kSessionsLockBroken));
    auto found = (*sessions)->find(id);
    if (found == (*sessions)->end()) co_return fail(std::string(kNoSuchSession));
    Session& session = found->second;
    // Set before the lock is released: promote_to_running accepts only "preparing", so a start
    // that finishes during the waits below is refused and its entrance shut down.
    session.info.status = "stopping";
    session.relay.reset();
    fire_stop(session);
    start_cancel = session.start_cancel;
    finished = session.finished;
    entrance = std::move(session.p2p);
    session.p2p.reset();
    // Moving a shared_ptr leaves it null, so no reset is needed here, unlike the optional above.
    room = std::move(session.terracotta);
  }
  cancel_start(start_cancel);
  if (entrance) co_await entrance->shutdown(p2p::kShutdown);
  if (room) co_await shut_down_room(std::move(room));
  if (!finished.value())
    (void)co_await finished.wait_true(base::paced(multiplayer.timings().server_exit));

  // The session is looked up again because it may have been removed during the waits; one that has
  // vanished counts as stopped.
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) co_return fail(std::string(kSessionsLockBroken));
  auto found = (*sessions)->find(id);
  if (found == (*sessions)->end()) co_return Result<void>{};
  Session& session = found->second;
  // The status stays "stopping" on this path. Calling again is fine: the stop is already used up,
  // so the call just waits for the server once more.
  if (!finished.value() && session.info.mode == "server")
    co_return fail(std::string(kServerStillSaving));
  session.info.status = "stopped";
  session.info.code.clear();
  co_return Result<void>{};
}

// Only raises the flag; the entry stays in the table for the join to clear. An unknown id is no
// failure, as the join may just have ended.
Result<void> multiplayer_cancel_join(Multiplayer& multiplayer, std::string id) {
  auto joins = multiplayer.joins.lock();
  if (!joins) return fail(std::string(kJoinsLockBroken));
  if (auto found = (*joins)->find(id); found != (*joins)->end()) found->second->store(true);
  return {};
}

// The tables are locked one after another, never together, so the answer is a snapshot that may be
// out of date on return. A broken table counts as having nothing active.
bool has_active(Multiplayer& multiplayer) {
  if (holds_entries(multiplayer.joins)) return true;
  if (holds_entries(multiplayer.preparing)) return true;
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) return false;
  for (const auto& [id, session] : **sessions) {
    if (session.relay || session.p2p || session.terracotta) return true;
    // The status does not matter: a server that was told to stop stays active until its process
    // has ended.
    if (session.info.mode == "server" && !session.finished.value()) return true;
  }
  return false;
}

asio::awaitable<Result<void>> stop_all(Multiplayer& multiplayer, state::AppState& state) {
  // Set first, so no new join slips in while the others are given up. A failure below leaves it
  // set; clear_closing takes it back.
  multiplayer.set_closing();
  // Servers first: while one still saves, nothing else is given up and the
  // core stays as it was.
  if (auto stopped = co_await stop_servers(multiplayer); !stopped) co_return stopped;
  if (auto given_up = co_await cancel_preparations(multiplayer, state); !given_up)
    co_return given_up;
  // A start that was launching its server when it was cancelled has asked
  // that server to save and stop by now.
  if (auto stopped = co_await stop_servers(multiplayer); !stopped) co_return stopped;
  co_return co_await close_entrances(multiplayer);
}

void fill_for_test(Multiplayer& multiplayer, std::size_t count) {
  auto sessions = multiplayer.sessions.lock();
  if (!sessions) return;
  // Far enough ahead that a listing does not mark these sessions "disconnected" for their age.
  const std::uint64_t expires = unix_now() + kSessionSeconds;
  for (std::size_t i = 0; i < count; ++i) {
    // The receiving sides are the server watcher's; only the session's ends stay.
    auto [stop, stop_receiver] = one_shot();
    // Starts false and is not set, so the server counts as still running.
    auto [finished, finished_receiver] = watch(false);
    Session session;
    session.stop = std::move(stop);
    session.finished = std::move(finished_receiver);
    // Each record differs by its index; for i = 1234 the id is "session-1234" and the port 25565 +
    // 234 = 25799. The remainder keeps ports between 25565 and 26564 for any count.
    session.info = {.id = "session-" + std::to_string(i),
                    .instance = "instance-" + std::to_string(i),
                    .mode = "server",
                    .network = "direct",
                    .code = "VL1-" + std::string(96, 'c'),
                    .address = "203.0.113.7:" + std::to_string(25565 + i % 1000),
                    .directory = "/data/multiplayer/servers/" + std::to_string(i),
                    .status = "running",
                    .error = std::nullopt,
                    .expires = expires};
    (**sessions)[session.info.id] = std::move(session);
  }
}

}  // namespace multiplayer
