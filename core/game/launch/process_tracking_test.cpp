/*
 * Runs short /bin/sh scripts as tracked games and checks what the tracking leaves behind: the log,
 * the argument file, the running-game entry and the events recorded by the app. `start` spawns a
 * script, enters it as "inst" and starts its two pipe tasks; `watch` then hands the record to
 * watch_exit. Those tasks run on the fixture's io thread while the test thread waits for
 * "game-exit", so the shared tables are reached through their locks. The last two tests call
 * stop_instance and cancel_job directly on a state of their own, with no tasks.
 */
#include "core/game/launch/process_tracking.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/game/launch/game_stop.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/jobs/job.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::RecordingApp;

namespace {

class ProcessTrackingTest : public test_support::OneInstanceState {
 protected:
  void SetUp() override {
    OneInstanceState::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here
    // before `state` is used. TearDown copes with the early return, since `threads` is then empty.
    if (HasFatalFailure()) return;
    app = std::make_shared<RecordingApp>(state);
    // One thread, as the core runs its tasks.
    threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // The guard goes first, and stop makes run() return even with tasks still pending. The join
    // must come before the members are destroyed: destroying a joinable std::thread ends the
    // process.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Starts `script` under /bin/sh in the game folder as a tracked game.
  game::launch::WatchedGame start(const std::string& script, bool with_argument_file = true) {
    fs::create_directories(log_path.parent_path());
    // The log has to exist before the pipes start, because pipe_log never creates it. The header
    // line later shows that output was appended and not written over.
    write_file(log_path, "header\n");
    game::launch::GameCommand command{"/bin/sh", {"-c", script}, {}, game_dir};
    auto spawned = game::launch::spawn_game(command);
    EXPECT_TRUE(spawned) << spawned.error();
    (**state->running_games.lock())["inst"] =
        state::RunningGame{static_cast<std::uint32_t>(spawned->pid)};
    game::launch::WatchedGame game;
    game.pid = spawned->pid;
    if (with_argument_file) {
      // The script never reads this file; it exists so that a test can see it disappear.
      write_file(argument_file, "--accessToken secret");
      game.argument_file = std::make_shared<game::launch::ArgumentFile>(argument_file);
    }
    // Both pipe tasks share one ArgumentFile, so the first output on either stream removes it.
    game.standard_output = game::launch::start_pipe_log(
        io.get_executor(), std::move(spawned->standard_output), log_path, game.argument_file);
    game.standard_error = game::launch::start_pipe_log(
        io.get_executor(), std::move(spawned->standard_error), log_path, game.argument_file);
    game.app = app;
    game.instance_id = "inst";
    game.started_at = 0;
    return game;
  }
  void watch(game::launch::WatchedGame game) {
    asio::co_spawn(io, game::launch::watch_exit(std::move(game)), asio::detached);
  }
  // Looks only for the entry, so a game marked as exited still counts as running here.
  bool running() { return (**state->running_games.lock()).contains("inst"); }

  fs::path log_path = dir / "data/logs/inst.log";
  fs::path argument_file = dir / "data/runtime/inst/launch.args";
  std::shared_ptr<RecordingApp> app;
  asio::io_context io;
  // Keeps io.run() from returning while no task is queued, as between SetUp and the first `start`.
  // Without it the thread could be gone before a watcher is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

// Drops the payloads but keeps the order, so comparing the result also checks which event came
// first.
std::vector<std::string> names(const std::vector<std::pair<std::string, json::value>>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.first);
  return out;
}

TEST_F(ProcessTrackingTest, EndsAreAnnouncedWithTheirCode) {
  struct Case {
    std::string script;
    json::value code;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 0", 0, {"game-exit"}},
      {"echo out; exit 1", 1, {"game-failure", "game-exit"}},
      {"kill -KILL $$", nullptr, {"game-failure", "game-exit"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the events of the previous game out of the comparison. It
    // is replaced before `start`, which copies `app` into the watched game.
    app = std::make_shared<RecordingApp>(state);
    watch(start(c.script));
    auto events = app->until("game-exit");
    EXPECT_EQ(names(events), c.events) << c.script;
    // The script that kills itself has no exit status, so its code is null. The extra parentheses
    // stop the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(events.back().second, (json::value{{"code", c.code}, {"id", "inst"}})) << c.script;
    EXPECT_FALSE(running());
    EXPECT_FALSE(fs::exists(argument_file));
  }
}

TEST_F(ProcessTrackingTest, OutputLandsInTheLogAtMostOneMebibytePerStream) {
  // 3145728 bytes are three times the cap, so the script ends only if the pipe is drained after
  // logging has stopped. The zero bytes become the letter x, which occurs nowhere else in this
  // log.
  watch(start("echo to-out; echo to-err >&2; head -c 3145728 /dev/zero | tr '\\0' x"));
  app->until("game-exit");
  std::string log = read_file(log_path);
  EXPECT_TRUE(log.starts_with("header\n"));
  EXPECT_NE(log.find("to-out\n"), std::string::npos);
  EXPECT_NE(log.find("to-err\n"), std::string::npos);
  auto xs = static_cast<std::size_t>(std::count(log.begin(), log.end(), 'x'));
  // The 7 bytes are "to-out\n", which uses up part of the same stream's cap. With a chunk of 8192
  // bytes the count may lie between 1040377 and 1056768.
  EXPECT_GE(xs, game::launch::kLogStreamCap - 7 - game::launch::kLogChunkBytes);
  EXPECT_LE(xs, game::launch::kLogStreamCap + game::launch::kLogChunkBytes);
}

TEST_F(ProcessTrackingTest, TheArgumentFileGoesAtTheFirstOutput) {
  fs::path marker = dir / "go";
  // The script prints once and then loops until the marker exists, which holds the game open while
  // the file is checked. The wait below gives up after about 6 s.
  watch(start("echo started; while [ ! -e '" + marker.string() + "' ]; do sleep 0.05; done"));
  // The game is still running, yet its arguments are no longer on disk.
  for (int i = 0; i < 600 && fs::exists(argument_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(argument_file));
  EXPECT_TRUE(running());
  write_file(marker, "");
  app->until("game-exit");
}

TEST_F(ProcessTrackingTest, AStoppedGameEndsWithItsGroupAndWithoutAReport) {
  fs::path child_pid = dir / "child.pid";
  // The shell writes the pid of its background child and then waits, so both processes are alive
  // when the stop arrives.
  watch(start("sleep 30 & echo $! > '" + child_pid.string() + "'; wait"));
  for (int i = 0; i < 600 && read_file(child_pid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = std::stoi(read_file(child_pid));

  ASSERT_TRUE(game::launch::stop_instance(*state, "inst"));
  auto events = app->until("game-exit");
  // A signal ends this game too, yet no "game-failure" comes before the exit, because the stop was
  // requested.
  EXPECT_EQ(names(events), std::vector<std::string>{"game-exit"});
  // The child in the game's group got the signal as well.
  for (int i = 0; i < 600 && ::kill(child, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Signal 0 delivers nothing and only asks whether the pid exists. A dead process still answers
  // until it is collected, hence the polling above.
  EXPECT_NE(::kill(child, 0), 0);
  // The end of the game also uses up the stop request; one left behind would make the next run
  // look stopped.
  EXPECT_TRUE((**state->stop_requested.lock()).empty());
  EXPECT_EQ(game::launch::stop_instance(*state, "inst").error(), game::launch::kInstanceNotRunning);
}

// Between the end of the process and the end of its watcher (here: a child
// keeps the pipes open), the instance still counts as running, so a launch
// waits its turn, yet nothing can signal the collected process any more.
TEST_F(ProcessTrackingTest, TheEntryStaysMarkedExitedUntilTheWatcherIsDone) {
  // The background sleep inherits both output pipes and holds them open after the shell has exited
  // with 3, so the watcher is kept busy joining them.
  auto game = start("sleep 2 & exit 3");
  const pid_t pid = game.pid;
  watch(std::move(game));
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(::kill(pid, 0), 0) << "the watcher never collected the game";

  {
    // The block releases the table before the calls below, which look at the same entry.
    auto table = state->running_games.lock();
    ASSERT_TRUE((*table)->contains("inst"));
    EXPECT_TRUE((*table)->at("inst").exited);
  }
  EXPECT_EQ(game::launch::stop_instance(*state, "inst").error(), game::launch::kInstanceNotRunning);
  EXPECT_TRUE((**state->stop_requested.lock()).empty());
  // The same entry is read in two ways: a stop finds nothing to signal, while a launch still finds
  // the instance taken.
  EXPECT_EQ(test_support::run_task(game::launch::launch_inner(*state, app, "inst")).error(),
            game::launch::kAlreadyRunning);

  auto events = app->until("game-exit");
  EXPECT_EQ(names(events), (std::vector<std::string>{"game-failure", "game-exit"}));
  EXPECT_FALSE(running());
}

TEST_F(ProcessTrackingTest, TheWindowComesBackOnlyWhenAskedAndNotWhileQuitting) {
  // Stands for a launcher that is already on its way out; only the last case hands it to the app.
  services::UpdateRuntime quitting;
  services::try_begin_exit(quitting);
  struct Case {
    bool restore, offline;
    const services::UpdateRuntime* updates;
    std::size_t restores;
  };
  for (const Case& c : {Case{true, false, nullptr, 1}, Case{false, false, nullptr, 0},
                        Case{true, true, nullptr, 0}, Case{true, false, &quitting, 0}}) {
    app = std::make_shared<RecordingApp>(state);
    app->updates = c.updates;
    auto game = start("exit 0");
    game.restore_window = c.restore;
    game.offline_mode = c.offline;
    watch(std::move(game));
    app->until("game-exit");
    // Expects `restores` entries, each false: one for the first case and an empty list for the
    // other three, where the restore is unasked, offline or overtaken by quitting.
    EXPECT_EQ(app->restores(), std::vector<bool>(c.restores, false));
  }
}

TEST_F(ProcessTrackingTest, OfflineModeEndsTheApplicationOnlyAfterACleanRun) {
  struct Case {
    std::string script;
    std::vector<int> exits;
  };
  // A status of 0 leaves no report and quits with it; a failure keeps the
  // launcher open for its report.
  for (const Case& c : {Case{"exit 0", {0}}, Case{"exit 7", {}}}) {
    app = std::make_shared<RecordingApp>(state);
    // Started without an argument file, so the pipe tasks and the watcher also run with a null
    // pointer in its place.
    auto game = start(c.script, false);
    game.offline_mode = true;
    watch(std::move(game));
    app->until("game-exit");
    // Seeing "game-exit" does not prove that the exit has been recorded yet, so the expected
    // number is awaited first.
    app->wait_for_exits(c.exits.size());
    EXPECT_EQ(app->exits(), c.exits) << c.script;
  }
  // A stopped game that exits with a status quits with that status.
  app = std::make_shared<RecordingApp>(state);
  // The stop request is entered by hand and nothing is signalled, so the script ends by itself
  // with 5. Without the request a status other than 0 would keep the launcher open, as 7 did
  // above.
  auto game = start("exit 5", false);
  game.offline_mode = true;
  (**state->stop_requested.lock()).insert("inst");
  watch(std::move(game));
  app->until("game-exit");
  app->wait_for_exits(1);
  EXPECT_EQ(app->exits(), std::vector<int>{5});
}

TEST(GameStop, RefusesWhatIsNotRunningAndReportsAVanishedGroup) {
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir.path());
  EXPECT_EQ(game::launch::stop_instance(*state, "none").error(), game::launch::kInstanceNotRunning);

  // A group that no longer exists: the system's text, and no stop request left.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  // Once collected, the pid names no process, and the child never led a group of its own, so
  // signalling that group fails with ESRCH.
  game::launch::reap(gone);
  (**state->running_games.lock())["x"] = state::RunningGame{static_cast<std::uint32_t>(gone)};
  EXPECT_EQ(game::launch::stop_instance(*state, "x").error(), base::os_error_text(ESRCH));
  EXPECT_TRUE((**state->stop_requested.lock()).empty());

  state->stop_requested.break_for_test();
  EXPECT_EQ(game::launch::stop_instance(*state, "x").error(), game::launch::kStopNotRecorded);
  // Both locks are broken now, and the error changes to that of the running-game table: it is
  // consulted before the stop request is recorded.
  state->running_games.break_for_test();
  EXPECT_EQ(game::launch::stop_instance(*state, "x").error(), state::kRunningLockBroken);
}

TEST(CancelJob, SetsTheFlagOfAKnownTaskAndAcceptsAnyOther) {
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir.path());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**state->cancel_flags.lock())["job"] = flag;
  // An unknown id is accepted without touching the flags of other tasks.
  EXPECT_TRUE(game::launch::cancel_job(*state, "never"));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(game::launch::cancel_job(*state, "job"));
  EXPECT_TRUE(flag->load());
  state->cancel_flags.break_for_test();
  EXPECT_EQ(game::launch::cancel_job(*state, "job").error(), jobs::kTaskLockBroken);
}

}  // namespace

}  // namespace game::launch
