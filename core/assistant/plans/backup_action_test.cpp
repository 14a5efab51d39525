// A plan's world backup against the backup service stand-in: a device with
// no identity yet is enrolled and backs up in one action; with the service
// down the action stops at the registration.

#include <gtest/gtest.h>

#include "core/assistant/plans/plan_run.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "tests/support/backup_fake.h"
#include "tests/support/https_fake.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh state whose database holds one managed instance, "main", with one world,
// "World", on disk. Members are destroyed in reverse order, so the service fake goes before the
// HTTPS fake it was built on, and the temporary directory goes last, after the state that uses it.
class BackupAction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = state::AppState::create(temp / "data");
    ASSERT_TRUE(made) << made.error();
    state = *made;
    app = std::make_shared<test_support::RecordingApp>(state);
    const fs::path game = temp / "data/instances/main";
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = "main", .name = "Main", .game_dir = game.string(), .managed = true}};
    }));
    // The length 4 is passed because the payload contains zero bytes; built from a plain C string
    // it would stop after the first byte.
    test_support::write_file(
        game / "saves/World/level.dat",
        worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
    test_support::write_file(game / "saves/World/region/r.0.0.mca", "region");
  }
  Outcome back_up() {
    // Every call makes a new run with a cancel flag that stays false. The run is a local because
    // perform takes it by reference, and it has to outlive the task.
    PlanRun run{app, *state, "job", std::make_shared<std::atomic<bool>>(false), "", "main"};
    const state::Action action{.kind = "backup_world", .instance_id = "main", .path = "World"};
    return test_support::run_task(perform(run, action));
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& [action, authorization] : service.actions()) names.push_back(action);
    return names;
  }

  test_support::TempDir temp;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<test_support::RecordingApp> app;
  test_support::HttpsFake https{{test_support::kBackupHost}};
  test_support::BackupFake service{https};
};

TEST_F(BackupAction, AFreshDeviceIsEnrolledAndBacksUpInOneAction) {
  test_support::TestEndpoints endpoints{https};
  const Outcome done = back_up();
  ASSERT_FALSE(done.failed) << done.text;
  const auto sent = actions();
  ASSERT_FALSE(sent.empty());
  // The registration has to come before whatever else the action sends.
  EXPECT_EQ(sent.front(), "register");
  EXPECT_NE(std::find(sent.begin(), sent.end(), "commit"), sent.end());
  // Registered again on the next run, whatever came before.
  ASSERT_FALSE(back_up().failed);
  const auto again = actions();
  // The fake keeps its log across both runs, so a count of 2 means one registration for each run.
  EXPECT_EQ(std::count(again.begin(), again.end(), std::string("register")), 2);
}

TEST_F(BackupAction, WithTheServiceDownItStopsAtTheRegistration) {
  test_support::TestEndpoints endpoints{https, {test_support::kBackupHost}};
  const Outcome failed = back_up();
  EXPECT_TRUE(failed.failed);
  EXPECT_FALSE(failed.text.empty());
  // No action was recorded at all, so the upload was not tried after the registration failed.
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace assistant::plans
