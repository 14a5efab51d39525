/*
 * Runs launch_core end to end against a fake game and checks what it leaves behind: events, window
 * changes, the argument file, the running-games table and real processes. The fixture builds a
 * state with one instance, `inst`, and drives an io_context on a separate thread. Its tests first
 * adjust a setting, the Java or files on disk, then block on a launch and inspect the result and
 * the RecordingApp they passed in. A table test covers the Java version rule on its own.
 */
#include "core/game/launch/launch_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/game/launch/launch_options.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_fake.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::write_file;

using test_support::RecordingApp;

namespace {

class LaunchPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(data);
    const state::Instance instance =
        test_support::lay_out_fake_game(data, "--version ${version_name}");
    // A fatal failure here leaves SetUp before the thread starts; TearDown still runs and then
    // finds nothing to join.
    ASSERT_TRUE(
        state->update_db_blocking([&](state::Database& db) { db.instances.push_back(instance); }));
    // Resolves links, so the options name the real binary. The call throws when /usr/bin/java does
    // not exist, so these tests need a Java there.
    use_java(fs::canonical("/usr/bin/java").string());
    // One thread, as the core runs its tasks.
    threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // Dropping the guard alone would let run() go on until pending work is done; stop() makes it
    // return at once. The join must come before the members are destroyed, since handlers use them
    // and destroying a joinable std::thread ends the program.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void use_java(const std::string& java) {
    // Writes the whole options file anew, so a later call in a test replaces the Java chosen in
    // SetUp.
    game::launch::Options options;
    options.java_path = java;
    options.garbage_collector = "default";
    write_file(data / "instance-options/inst.json", game::launch::write_options(options));
  }
  Result<void> launch(const std::shared_ptr<RecordingApp>& app) {
    // The coroutine runs on the io thread while the test thread waits in get(). Called from the io
    // thread itself, this would wait forever.
    return asio::co_spawn(io, game::launch::launch_core(*state, app, "inst"), asio::use_future)
        .get();
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  std::shared_ptr<state::AppState> state;
  test_support::HttpsFake fake{{"www.baidu.com"}};
  test_support::TestEndpoints endpoints{fake,
                                        {"www.baidu.com", "www.google.com"}};  // offline, at once
  asio::io_context io;
  // Keeps io.run() from returning while no launch is queued, as is the case when SetUp starts the
  // thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

TEST_F(LaunchPipelineTest, TheLauncherWindowFollowsItsBehaviourSetting) {
  struct Case {
    std::string behaviour;
    int minimized;
    std::size_t restored;
  };
  for (const Case& c :
       {Case{"unchanged", 0, 0}, Case{"minimize", 1, 0}, Case{"minimize_restore", 1, 1}}) {
    ASSERT_TRUE(state->update_db_blocking(
        [&](state::Database& db) { db.settings.launcher_behavior = c.behaviour; }));
    // A fresh recorder per case, so the counts start at zero and do not add up over the loop.
    auto app = std::make_shared<RecordingApp>(state);
    auto launched = launch(app);
    ASSERT_TRUE(launched) << launched.error();
    // The launch answers once the game has started, so without this wait the restore count could
    // be read while the game still runs.
    ASSERT_TRUE(app->wait_for("game-exit"));
    EXPECT_EQ(app->minimized(), c.minimized) << c.behaviour;
    EXPECT_EQ(app->restores().size(), c.restored) << c.behaviour;
    EXPECT_EQ(app->names(), std::vector<std::string>{"game-exit"});
  }
}

TEST_F(LaunchPipelineTest, ASpawnFailureLeavesNoArgumentFileAndNoTrackedGame) {
  // A Java that answers the two version probes and then cannot be run.
  const fs::path java = home / "jdk/bin/java";
  // The script counts its runs in a file beside itself. Run one reads 0 and stores 1; run two
  // reads 1, drops its own execute bit and still prints the version, because it is already
  // running. The third start, the game itself, then fails.
  test_support::script(
      java,
      "n=$(cat \"$0.count\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$0.count\"\n"
      "[ \"$n\" -ge 1 ] && chmod -x \"$0\"\n"
      "echo 'openjdk version \"17.0.1\" 2024-01-16' >&2");
  use_java(java.string());
  auto app = std::make_shared<RecordingApp>(state);
  auto launched = launch(app);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().starts_with("Java 启动失败：")) << launched.error();
  EXPECT_FALSE(fs::exists(data / "runtime/inst/launch.args"));
  EXPECT_TRUE((**state->running_games.lock()).empty());
  EXPECT_EQ(app->names(), std::vector<std::string>{"game-failure"});
}

// Processes whose command line names `marker`.
std::vector<pid_t> processes_naming(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names in /proc are processes, which also keeps std::stoi below from throwing
    // on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test_support::read_file(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(LaunchPipelineTest, AFailureAfterTheStartLeavesNoGameBehind) {
  write_file(data / "instances/inst/fake-game.txt", "wait\n");
  // state.json cannot be replaced any more, so saving the start time fails.
  fs::remove(data / "state.json");
  // Makes state.json a folder with an entry in it, which a plain file can neither be written to
  // nor renamed over.
  write_file(data / "state.json/blocker", "");
  auto app = std::make_shared<RecordingApp>(state);
  auto launched = launch(app);
  ASSERT_FALSE(launched);
  EXPECT_TRUE((**state->running_games.lock()).empty());
  EXPECT_FALSE(fs::exists(data / "runtime/inst/launch.args"));
  // The started game was ended with its group.
  const std::string marker = fs::canonical(data).string() + "/runtime/inst/launch.args";
  // A signalled process does not vanish at once, so this polls for up to 500 × 10 ms, or 5
  // seconds, and stops early when none is left.
  for (int i = 0; i < 500 && !processes_naming(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processes_naming(marker).empty());
  EXPECT_EQ(app->names(), std::vector<std::string>{"game-failure"});
}

TEST_F(LaunchPipelineTest, AnIncompatibleChosenJavaIsRefusedWithBothVersions) {
  use_java(test_support::fake_java(home / "jdk8/bin/java", 8));
  auto app = std::make_shared<RecordingApp>(state);
  EXPECT_EQ(launch(app).error(),
            "所选 Java 8 不兼容所需 Java 17，请在其他设置中重新选择或改用自动选择。");
}

// Below 17 the major must match exactly, so 17 does not serve 8; from 17 on a newer one will do,
// so 21 serves 17 but 16 does not.
TEST(JavaCompatibility, ExactMajorOrNewerFromSeventeenOn) {
  struct Case {
    std::uint64_t probed, required;
    bool compatible;
  };
  for (const Case& c :
       {Case{21, 17, true}, Case{17, 17, true}, Case{17, 8, false}, Case{8, 8, true},
        Case{11, 8, false}, Case{16, 17, false}, Case{0, 8, false}, Case{25, 21, true}})
    EXPECT_EQ(game::launch::java_compatible(c.probed, c.required), c.compatible)
        << c.probed << " for " << c.required;
}

}  // namespace

}  // namespace game::launch
