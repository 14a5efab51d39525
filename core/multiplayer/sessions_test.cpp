/*
 * Drives the session table of a Multiplayer through listing, stopping, cancelling a join and
 * stopping everything at quit, along with the watch and one-shot signals these rest on. Tests put
 * sessions straight into the table, and a coroutine on a Loop plays the server behind one: the
 * session's stop sender leads to it and its finished flag leads back. The Loop runs apart from the
 * test thread, so tests wait until spawned work shows in the shared tables before acting on it.
 * Coroutines here take a table's lock for one statement at a time and hold none across a co_await.
 */
#include "core/multiplayer/sessions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/jobs/tasks.h"
#include "core/multiplayer/terracotta_process.h"
#include "core/multiplayer/terracotta_running.h"
#include "core/state/app_state.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::error_text;
using test_support::eventually;
using test_support::Loop;

// The tests choose their saving times around these limits: 50ms and 200ms end inside the 400ms a
// server gets to exit, while 1500ms runs well past it.
constexpr Timings kQuick{.server_exit = 400ms, .preparations = 400ms, .poll = 10ms};

// The expiry lies an hour ahead of the real clock, so a session built here does not lapse during a
// test unless the test sets `expires` itself. The code is non-empty so that a test can see it
// being cleared.
SessionInfo info(std::string id, std::string mode, std::string status) {
  return {.id = id,
          .instance = "inst-" + id,
          .mode = std::move(mode),
          .network = "relay",
          .code = "VL1-code",
          .address = "127.0.0.1:25565",
          .directory = std::nullopt,
          .status = std::move(status),
          .error = std::nullopt,
          .expires = unix_now() + 3600};
}

const SessionInfo& listed(Multiplayer& multiplayer, const std::string& id) {
  auto sessions = multiplayer.sessions.lock();
  return (**sessions).at(id).info;
}

// Replaces whatever session is already stored under the same id.
void put(Multiplayer& multiplayer, Session session) {
  auto sessions = multiplayer.sessions.lock();
  // The id is copied out first, because the session that holds it is moved from in the assignment
  // below.
  std::string id = session.info.id;
  (**sessions)[id] = std::move(session);
}

// as_tuple turns a cancelled timer into a returned error code that is ignored here, so a pause cut
// short ends quietly instead of throwing into the coroutine.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A dedicated server as its watcher drives the session: once its stop
// fires it saves for `saving`, then ends.
asio::awaitable<void> serve(OneShotReceiver stop, WatchSender finished,
                            std::chrono::milliseconds saving) {
  (void)co_await stop.wait();
  // The result of the wait above is ignored, so a stop sender that is merely dropped starts the
  // saving just as a fired one does. A session destroyed with its table therefore also lets its
  // server end.
  co_await pause(saving);
  finished.set(true);
}

// Wires both directions: the session keeps the stop sender and the finished receiver, while the
// spawned coroutine owns the opposite ends. The server is up from this call until `stop` is fired
// or dropped and `saving` has passed, whatever `status` says.
Session server_session(Loop& loop, std::string id, std::chrono::milliseconds saving,
                       std::string status = "running") {
  auto [stop, stop_signal] = one_shot();
  auto [finished, watching] = watch();
  asio::co_spawn(loop.context(), serve(stop_signal, std::move(finished), saving), asio::detached);
  Session session;
  session.info = info(id, "server", std::move(status));
  session.info.directory = "/data/multiplayer/servers/" + id;
  session.stop = std::move(stop);
  session.finished = std::move(watching);
  return session;
}

// Waits on `receiver` once it has said so; the wait is entered in the same
// turn of the runtime.
asio::awaitable<void> announce_then_wait(std::promise<void>* started, WatchReceiver receiver) {
  started->set_value();
  (void)co_await receiver.wait_true(10s);
}

// wait_true gives true only for a change to true; a sender that goes away and a limit that runs
// out both give false. closed() is what tells the first of these apart.
TEST(Watch, WaitsEndAtTheChangeAtTheSendersEndOrAtTheLimit) {
  Loop loop;
  {
    auto [sender, receiver] = watch();
    // The wait runs on the loop while this thread goes on, so set(true) may come before or after
    // the wait is entered. Both orders have to give true well inside the 10s.
    auto waited = asio::co_spawn(loop.context(), receiver.wait_true(10s), asio::use_future);
    sender.set(true);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(receiver.flag()->load());
  }
  {
    auto [sender, receiver] = watch();
    // The inner braces below destroy the sender without setting anything, and the wait has to end
    // then rather than after its 10s.
    auto waited = asio::co_spawn(loop.context(), receiver.wait_true(10s), asio::use_future);
    { WatchSender gone = std::move(sender); }
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(receiver.closed());
  }
  {
    auto [sender, receiver] = watch();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.run(receiver.wait_true(50ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  }
  {
    // A waiter whose runtime ends first is forgotten: a later change wakes nothing gone.
    auto [sender, receiver] = watch();
    {
      Loop gone;
      std::promise<void> started;
      asio::co_spawn(gone.context(), announce_then_wait(&started, receiver), asio::detached);
      // Blocks until the coroutine has reached its wait, so that the loop is destroyed with a
      // waiter registered and not before there is one.
      started.get_future().wait();
    }
    sender.set(true);
  }
  // A receiver of nothing never waits.
  EXPECT_FALSE(loop.run(WatchReceiver().wait_true(10s)));

  auto [stop, stopped] = one_shot();
  auto fired = asio::co_spawn(loop.context(), stopped.wait(), asio::use_future);
  // Firing twice is allowed, and the second call changes nothing for the waiter. A sender dropped
  // unfired, as below, ends the wait with false instead.
  stop.fire();
  stop.fire();
  EXPECT_TRUE(fired.get());
  auto [dropped, never] = one_shot();
  { OneShotSender gone = std::move(dropped); }
  EXPECT_FALSE(loop.run(never.wait()));
}

TEST(Sessions, TheRecordIsWrittenInItsOrderWithNulls) {
  SessionInfo record = info("a", "world", "running");
  // A fixed time replaces the clock-based one from info(), since the whole text is compared.
  record.expires = 1700000000;
  EXPECT_EQ(json::compact_ordered(to_json(record)),
            R"({"id":"a","instance":"inst-a","mode":"world","network":"relay","code":"VL1-code",)"
            R"("address":"127.0.0.1:25565","directory":null,"status":"running","error":null,)"
            R"("expires":1700000000})");
  record.directory = "/srv";
  record.error = "x";
  EXPECT_EQ(json::compact_ordered(to_json(record)),
            R"({"id":"a","instance":"inst-a","mode":"world","network":"relay","code":"VL1-code",)"
            R"("address":"127.0.0.1:25565","directory":"/srv","status":"running","error":"x",)"
            R"("expires":1700000000})");
}

// Each row differs from a healthy running session in what its name says, and the listing must
// rewrite the stored session, not just the returned copy. The last row carries a dead relay, a
// finished flag and a lapsed expiry at once, yet stays as it is because its status is "preparing".
TEST(Sessions, ListingMarksEndedRunningSessionsDisconnected) {
  struct Case {
    std::string name;
    std::string status;
    bool dead_relay = false;
    bool dead_p2p = false;
    bool finished = false;
    std::int64_t expires_in = 3600;
    std::string listed_status;
  };
  const std::vector<Case> cases = {
      {"relay link dropped", "running", true, false, false, 3600, "disconnected"},
      {"p2p entrance ended", "running", false, true, false, 3600, "disconnected"},
      {"game side ended", "running", false, false, true, 3600, "disconnected"},
      {"expires this second", "running", false, false, false, 0, "disconnected"},
      {"still running", "running", false, false, false, 3600, "running"},
      {"only running sessions are looked at", "preparing", true, false, true, 0, "preparing"},
  };
  Multiplayer multiplayer;
  EXPECT_TRUE(multiplayer_sessions(multiplayer)->empty());
  // The senders outlive the listings, so no receiver reads as closed. Only the starting value
  // given to watch() tells a finished game side from a live one.
  std::vector<WatchSender> senders;
  for (const Case& c : cases) {
    Session session;
    session.info = info(c.name, "world", c.status);
    session.info.expires = unix_now() + c.expires_in;
    // A default-constructed handle has no live link behind it, which is how these rows get a dead
    // relay or a dead p2p entrance.
    if (c.dead_relay) session.relay.emplace();
    if (c.dead_p2p) session.p2p.emplace();
    auto [sender, receiver] = watch(c.finished);
    session.finished = receiver;
    senders.push_back(std::move(sender));
    put(multiplayer, std::move(session));
  }
  // The second round finds the sessions already marked and must leave status, code and error as
  // the first round set them.
  for (int round = 0; round < 2; ++round) {
    auto listing = multiplayer_sessions(multiplayer);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->size(), cases.size());
    for (const Case& c : cases) {
      const SessionInfo& after = listed(multiplayer, c.name);
      EXPECT_EQ(after.status, c.listed_status) << c.name;
      const bool ended = c.listed_status == "disconnected";
      EXPECT_EQ(after.code, ended ? "" : "VL1-code") << c.name;
      EXPECT_EQ(after.error, ended ? std::optional<std::string>(kSessionEnded) : std::nullopt)
          << c.name;
    }
  }
  auto sessions = multiplayer.sessions.lock();
  // Marking a session disconnected also drops its handle from the table; has_active would
  // otherwise go on counting it.
  EXPECT_FALSE((**sessions).at("relay link dropped").relay);
  EXPECT_FALSE((**sessions).at("p2p entrance ended").p2p);
}

// A joined Terracotta room on the lab's fake, watched by its monitor.
asio::awaitable<std::shared_ptr<terracotta::Running>> open_room(
    const test_support::TerracottaLab& lab, pid_t* child) {
  net::ClientConfig config;
  config.user_agent = "test";
  auto process = co_await terracotta::start_process(lab.data(), *net::Builder(config).build(),
                                                    nullptr, std::nullopt, lab.manifest());
  if (!process) {
    // ADD_FAILURE with a null result stands in for ASSERT here, because the ASSERT macros use a
    // plain return, which a coroutine cannot contain. The caller asserts on the null.
    ADD_FAILURE() << process.error();
    co_return nullptr;
  }
  *child = process->pid();
  // The process is moved into the monitor, so its pid has to be read before this statement.
  co_return std::make_shared<terracotta::Running>(terracotta::monitor(
      co_await asio::this_coro::executor, std::move(*process), "VLT1-code", "127.0.0.1:25565",
      "room", unix_now() + 3600, false, 25565, std::make_shared<std::atomic<bool>>(false)));
}

TEST(Sessions, AListedTerracottaRoomThatEndedShowsItsOwnFailure) {
  test_support::TerracottaLab lab;
  Loop loop;
  pid_t child = 0;
  std::shared_ptr<terracotta::Running> room = loop.run(open_room(lab, &child));
  ASSERT_TRUE(room);
  ASSERT_GT(child, 0);
  Multiplayer multiplayer;
  Session session;
  session.info = info("t", "join", "running");
  session.info.network = "terracotta";
  session.terracotta = room;
  put(multiplayer, std::move(session));
  // SIGKILL ends the child without the room being asked to shut down, so the monitor has to notice
  // the end by itself. The listing is only tried once alive() has turned false.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !room->alive(); }, 15s));
  // The room's own error is taken before the listing, which drops the session's handle. The `room`
  // pointer held by the test keeps the object there for the shutdown at the end.
  const std::optional<std::string> failure = room->last_error();
  ASSERT_TRUE(failure);
  ASSERT_TRUE(multiplayer_sessions(multiplayer));
  EXPECT_EQ(listed(multiplayer, "t").status, "disconnected");
  EXPECT_EQ(listed(multiplayer, "t").error, failure);
  EXPECT_FALSE((**multiplayer.sessions.lock()).at("t").terracotta);
  // The room's clean-up still runs on the loop once it reads as ended: let it
  // finish before the loop goes.
  loop.run(room->shutdown());
}

// The two locks break separately: the sessions lock fails listing and stopping, and the joins lock
// fails cancelling. has_active has no way to report an error, so it answers false even though a
// server session was put in the table.
TEST(Sessions, ABrokenLockFailsTheCommandsAndCountsAsNothingActive) {
  Loop loop;
  Multiplayer multiplayer(kQuick);
  put(multiplayer, server_session(loop, "s", 0ms));
  multiplayer.sessions.break_for_test();
  EXPECT_EQ(error_text(multiplayer_sessions(multiplayer)), kSessionsLockBroken);
  EXPECT_EQ(error_text(loop.run(multiplayer_stop(multiplayer, "s"))), kSessionsLockBroken);
  EXPECT_FALSE(has_active(multiplayer));
  multiplayer.joins.break_for_test();
  EXPECT_EQ(error_text(multiplayer_cancel_join(multiplayer, "x")), kJoinsLockBroken);
}

TEST(Sessions, StopWaitsForTheServerToSaveButNeverPastItsLimit) {
  struct Case {
    std::chrono::milliseconds saving;
    std::string error;
    std::string status;
  };
  // With the 400ms limit of kQuick, 50ms of saving ends in time and the stop succeeds. At 1500ms
  // the stop gives up waiting, and the session stays "stopping" with its code kept and still
  // counts as active.
  const std::vector<Case> cases = {{50ms, "", "stopped"},
                                   {1500ms, std::string(kServerStillSaving), "stopping"}};
  for (const Case& c : cases) {
    Loop loop;
    Multiplayer multiplayer(kQuick);
    put(multiplayer, server_session(loop, "s", c.saving));
    EXPECT_EQ(error_text(loop.run(multiplayer_stop(multiplayer, "s"))), c.error);
    EXPECT_EQ(listed(multiplayer, "s").status, c.status);
    EXPECT_EQ(listed(multiplayer, "s").code, c.status == "stopped" ? "" : "VL1-code");
    EXPECT_EQ(has_active(multiplayer), c.status == "stopping");
    // Once the server has ended, a second stop finishes the first.
    ASSERT_TRUE(eventually([&] { return !has_active(multiplayer); }));
    EXPECT_EQ(error_text(loop.run(multiplayer_stop(multiplayer, "s"))), "");
    EXPECT_EQ(listed(multiplayer, "s").status, "stopped");
  }
}

TEST(Sessions, StoppingAnOpenedWorldReturnsAtOnceAndAnUnknownIdIsRefused) {
  Loop loop;
  Multiplayer multiplayer;  // the full waits: a world session must not meet them
  Session world;
  world.info = info("w", "world", "running");
  {
    // The sender dies at the closing brace without setting true, so the session keeps a closed
    // receiver whose value is still false. A wait on such a receiver ends at once.
    auto [sender, receiver] = watch();
    world.finished = receiver;  // the start task has ended
  }
  put(multiplayer, std::move(world));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(loop.run(multiplayer_stop(multiplayer, "w"))), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(listed(multiplayer, "w").status, "stopped");
  EXPECT_EQ(listed(multiplayer, "w").code, "");
  EXPECT_EQ(error_text(loop.run(multiplayer_stop(multiplayer, "nope"))), kNoSuchSession);
}

// Joins are keyed by instance, not by session id. Cancelling only raises the shared flag; an
// unknown key still gives success and leaves other joins' flags alone.
TEST(Sessions, CancellingAJoinSetsItsFlagAndAnUnknownKeyIsIgnored) {
  Multiplayer multiplayer;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**multiplayer.joins.lock())["inst"] = flag;
  EXPECT_TRUE(multiplayer_cancel_join(multiplayer, "other"));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(multiplayer_cancel_join(multiplayer, "inst"));
  EXPECT_TRUE(flag->load());
}

// has_active looks at what is still held or still up, not at the status text. A running world
// without a handle is therefore idle, while a disconnected one that still holds a relay is active.
TEST(Sessions, ActiveWorkIsAJoinAStartAHandleOrAServerStillUp) {
  Loop loop;
  struct Case {
    std::string name;
    std::function<void(Multiplayer&)> arrange;
    bool active;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Multiplayer&) {}, false},
      {"a start preparing before any session exists",
       [](Multiplayer& m) { (**m.preparing.lock()).insert("inst"); }, true},
      {"a join being set up",
       [](Multiplayer& m) { (**m.joins.lock())["inst"] = std::make_shared<std::atomic<bool>>(); },
       true},
      {"a broken joins lock is skipped", [](Multiplayer& m) { m.joins.break_for_test(); }, false},
      {"a server still up", [&](Multiplayer& m) { put(m, server_session(loop, "s", 0ms)); }, true},
      {"an opened world without a handle",
       [](Multiplayer& m) {
         Session world;
         world.info = info("w", "world", "running");
         put(m, std::move(world));
       },
       false},
      {"a session holding a handle",
       [](Multiplayer& m) {
         Session world;
         world.info = info("w", "world", "disconnected");
         world.relay.emplace();
         put(m, std::move(world));
       },
       true},
  };
  for (const Case& c : cases) {
    // Every row gets its own Multiplayer, so a lock broken or a key inserted by one row cannot
    // reach the next.
    Multiplayer multiplayer;
    c.arrange(multiplayer);
    EXPECT_EQ(has_active(multiplayer), c.active) << c.name;
  }
}

// A pending join as the join command keeps it: its key leaves the table
// once its flag is seen, after `reaction`.
asio::awaitable<void> pending_join(Multiplayer& multiplayer, std::string key,
                                   std::chrono::milliseconds reaction) {
  // The flag is shared between this coroutine and the table, so it stays valid here even if the
  // entry is removed by someone else.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**multiplayer.joins.lock())[key] = flag;
  while (!flag->load()) co_await pause(5ms);
  co_await pause(reaction);
  (**multiplayer.joins.lock()).erase(key);
}

// Member order matters: the state is created from the directory's path, so `data` comes first and,
// as members are destroyed in reverse, is removed last.
struct QuitFixture {
  test_support::TempDir data{std::filesystem::temp_directory_path()};
  std::shared_ptr<state::AppState> state = *state::AppState::create(data.path());
  Loop loop;
  Multiplayer multiplayer{kQuick};
};

// A failed quit has to leave the user with everything but the servers untouched. Saving takes
// 1500ms against a 400ms limit, so the first stop_all fails after asking the server to stop, and
// the job, the join and the joined session must all still be there.
TEST(StopAll, AServerStillSavingFailsItWithNothingElseGivenUp) {
  QuitFixture quit;
  Multiplayer& multiplayer = quit.multiplayer;
  put(multiplayer, server_session(quit.loop, "s", 1500ms));
  Session joined;
  joined.info = info("j", "join", "running");
  joined.relay.emplace();
  put(multiplayer, std::move(joined));
  jobs::CancelScope job(*quit.state, "job-1", nullptr);
  asio::co_spawn(quit.loop.context(), pending_join(multiplayer, "inst-j2", 0ms), asio::detached);
  // The join registers itself from the loop, so stop_all may only run once its key is in the
  // table.
  ASSERT_TRUE(eventually([&] { return !(**multiplayer.joins.lock()).empty(); }));

  EXPECT_EQ(error_text(quit.loop.run(stop_all(multiplayer, *quit.state))), kServersKeptRunning);
  EXPECT_TRUE(multiplayer.closing());
  EXPECT_FALSE(job.cancelled());
  // With a reaction of 0ms the join would leave the table soon after its flag was raised, so the
  // remaining entry shows that it was not cancelled.
  EXPECT_EQ((**multiplayer.joins.lock()).size(), 1u);
  EXPECT_EQ(listed(multiplayer, "s").status, "stopping");
  EXPECT_EQ(listed(multiplayer, "j").status, "running");
  EXPECT_TRUE((**multiplayer.sessions.lock()).at("j").relay);

  // The server has saved: the next round gives up the rest and stops every session.
  ASSERT_TRUE(eventually([&] {
    // The status stays "stopping" after the server has ended, since the server only sets its
    // finished flag. It takes the next stop_all to turn it into "stopped".
    return listed(multiplayer, "s").status == "stopping" &&
           (**multiplayer.sessions.lock()).at("s").finished.value();
  }));
  EXPECT_EQ(error_text(quit.loop.run(stop_all(multiplayer, *quit.state))), "");
  EXPECT_TRUE(job.cancelled());
  EXPECT_TRUE((**multiplayer.joins.lock()).empty());
  for (const char* id : {"s", "j"}) {
    EXPECT_EQ(listed(multiplayer, id).status, "stopped") << id;
    EXPECT_EQ(listed(multiplayer, id).code, "") << id;
  }
  EXPECT_FALSE(has_active(multiplayer));
}

// A server start that the quit cancels just after it launched its server:
// it asks the server to save and stop, then lets its instance go.
asio::awaitable<void> start_cancelled_at_launch(Multiplayer& multiplayer, Loop& loop,
                                                base::CancelFlag cancel,
                                                std::chrono::milliseconds saving) {
  (**multiplayer.preparing.lock()).insert("inst-s");
  while (!cancel->load()) co_await pause(5ms);
  // The server gets its own coroutine on the same loop, which does its saving after this one has
  // returned.
  Session server = server_session(loop, "s", saving, "preparing");
  server.stop->fire();
  server.stop.reset();
  server.info.status = "stopping";
  // The session enters the table before the instance leaves `preparing`. In the opposite order
  // there would be a moment when neither shows the server, and a quit looking just then could take
  // everything as ended.
  put(multiplayer, std::move(server));
  (**multiplayer.preparing.lock()).erase("inst-s");
}

// When stop_all begins there is only a start under way and no session. Cancelling the job makes a
// server appear that needs 200ms to save, within the 400ms limit, so success here means that
// stop_all looked for servers again after the starts had given up.
TEST(StopAll, AServerLaunchedByAStartItCancelsIsWaitedForToo) {
  QuitFixture quit;
  jobs::CancelScope job(*quit.state, "job-s", nullptr);
  asio::co_spawn(quit.loop.context(),
                 start_cancelled_at_launch(quit.multiplayer, quit.loop, job.flag(), 200ms),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return has_active(quit.multiplayer); }));
  EXPECT_EQ(error_text(quit.loop.run(stop_all(quit.multiplayer, *quit.state))), "");
  auto sessions = quit.multiplayer.sessions.lock();
  EXPECT_TRUE((**sessions).at("s").finished.value());
  EXPECT_EQ((**sessions).at("s").info.status, "stopped");
}

TEST(StopAll, WaitsForJoinsToGiveUpButNotForAStartThatNeverDoes) {
  {
    QuitFixture quit;
    // The join takes 100ms to react, less than the 400ms allowed for preparations, so stop_all
    // succeeds with the table emptied by the join itself.
    asio::co_spawn(quit.loop.context(), pending_join(quit.multiplayer, "inst", 100ms),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return has_active(quit.multiplayer); }));
    EXPECT_EQ(error_text(quit.loop.run(stop_all(quit.multiplayer, *quit.state))), "");
    EXPECT_TRUE((**quit.multiplayer.joins.lock()).empty());
  }
  // Nothing ever removes this key, so the wait for preparations runs out. The quit then fails
  // before it stops the opened world.
  QuitFixture quit;
  (**quit.multiplayer.preparing.lock()).insert("inst");
  Session world;
  world.info = info("w", "world", "running");
  put(quit.multiplayer, std::move(world));
  EXPECT_EQ(error_text(quit.loop.run(stop_all(quit.multiplayer, *quit.state))), kStillPreparing);
  EXPECT_EQ(listed(quit.multiplayer, "w").status, "running");
}

}  // namespace
}  // namespace multiplayer
