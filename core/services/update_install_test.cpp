/*
 * Tests how a silent preparation and the installation at quit give way to running work. Each case
 * builds a fixture whose app hands out the fixture's own UpdateRuntime, plants a transfer, an exit
 * or a running game in it, and runs the coroutine to its end. The result, the emitted events and
 * the files in the update folder then show what was done. The cases here stop before a bundle
 * would be replaced.
 */
#include "core/services/update_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/services/update/cached_update.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/update_folder.h"
#include "core/services/update_runtime.h"
#include "core/state/app_state.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace services {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr std::string_view kCurrent = "0.6.22";

// Gives an empty string for success, so one comparison covers both outcomes in a table of cases.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

update::UpdateStatus silent_release() {
  update::UpdateStatus status;
  status.current_version = std::string(kCurrent);
  status.latest_version = "0.7.0";
  status.download_url = "https://dl.example/k.tar.gz";
  status.signature = "sig";
  status.available = true;
  status.silent_update = true;
  return status;
}

// Member order matters: the data folder lies under `home`, and `app` keeps a plain pointer to
// `runtime`, so `runtime` is declared first and destroyed after the fixture's hold on the app.
struct Fixture {
  test_support::TempDir home;
  std::shared_ptr<state::AppState> state = *state::AppState::create(home / "data");
  UpdateRuntime runtime;
  std::shared_ptr<test_support::RecordingApp> app =
      std::make_shared<test_support::RecordingApp>(state);
  Fixture() { app->updates = &runtime; }
  const fs::path& data() const { return state->data_dir(); }

  // A prepared 0.7.0 package of ten bytes, as a silent preparation leaves it.
  void prepare() {
    fs::create_directories(update::folder_path(data()));
    // The length must equal the 10 written into the manifest below; load_cached refuses a package
    // of another size.
    write_file(update::payload_path(data()), std::string(10, 'p'));
    write_file(update::manifest_path(data()),
               update::record_text(update::CachedUpdate::from_update(silent_release(), 10)));
  }
  Result<void> prepare_update() {
    return test_support::run_task(
        services::prepare_update(app, *state, silent_release(), std::string(kCurrent)));
  }
  Result<bool> quit() {
    return test_support::run_task(
        install_prepared_on_exit(app, std::string(kCurrent), [] { return false; }));
  }
};

}  // namespace

// A second silent preparation ends quietly as a success, since the first one does the same work. A
// player's download or an installation makes it fail with kTransferUnderWay.
TEST(UpdateInstall, APreparationYieldsToATransferAlreadyRunning) {
  struct Case {
    const char* name;
    ActiveTransfer running;
    std::string error;
  } cases[] = {
      {"a silent preparation", {.silent = true}, ""},
      {"the player's download", {.silent = false}, std::string(kTransferUnderWay)},
      {"an installation", {.installing = true, .silent = true}, std::string(kTransferUnderWay)},
  };
  for (const auto& c : cases) {
    Fixture f;
    **f.runtime.transfer.lock() = c.running;
    EXPECT_EQ(error_of(f.prepare_update()), c.error) << c.name;
    EXPECT_TRUE(has_transfer(f.runtime)) << "the running one stays: " << c.name;
    EXPECT_FALSE(fs::exists(update::failure_path(f.data()))) << "nothing recorded: " << c.name;
    EXPECT_TRUE(f.app->events().empty()) << c.name;
  }
  Fixture exiting;
  try_begin_exit(exiting.runtime);
  EXPECT_TRUE(exiting.prepare_update()) << "no preparation once an exit began";
  EXPECT_FALSE(has_transfer(exiting.runtime));
}

TEST(UpdateInstall, TheQuitInstallsOnlyOnceAnExitBeganAndKeepsThePackageWhileBusy) {
  Fixture f;
  f.prepare();
  EXPECT_EQ(error_of(f.quit()), kInstallAtQuit);
  EXPECT_TRUE(f.app->events().empty()) << "nothing happens before an exit";

  // No transfer exists yet, so this changes the exit state and cancels nothing.
  try_begin_exit(f.runtime);
  (**f.state->running_games.lock())["inst"] = state::RunningGame{.pid = 4242};
  EXPECT_EQ(error_of(f.quit()), kKeptBusy);
  EXPECT_TRUE(fs::exists(update::payload_path(f.data())));
  EXPECT_TRUE(fs::exists(update::manifest_path(f.data())));
  // The record names the waiting package's version, 0.7.0, and not the running 0.6.22.
  const auto record = update::parse_failure(read_file(update::failure_path(f.data())));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operation, "install");
  EXPECT_EQ(record->version, "0.7.0");
  EXPECT_EQ(record->error, kKeptBusy);

  (**f.state->running_games.lock()).clear();
  **f.runtime.transfer.lock() = ActiveTransfer{.silent = true};
  // The exit began before this transfer was planted, so only the quit itself can have raised this
  // flag.
  auto signal = (**f.runtime.transfer.lock())->cancel;
  EXPECT_EQ(f.quit(), Result<bool>(false)) << "a silent download still runs";
  EXPECT_TRUE(signal->load()) << "and is told to stop";
  EXPECT_TRUE(fs::exists(update::manifest_path(f.data()))) << "the package waits for the next quit";
}

}  // namespace services
