/*
 * Tests the update's runtime state and the records it keeps on disk. The queries are checked on a
 * bare UpdateRuntime; the other tests use a fixture with a temporary data folder and an app that
 * records its events. They write packages, manifests and failure records into that folder,
 * sometimes damaged on purpose, then load or hydrate them and compare the status, the errors and
 * the files that remain. Breaking a lock by hand covers the paths where the state cannot be read.
 */
#include "core/services/update_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/services/update/cached_update.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/installed_record.h"
#include "core/services/update/update_folder.h"
#include "core/state/app_state.h"
#include "platform/platform_identity.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace services {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr std::string_view kCurrent = "0.6.22";

struct Fixture {
  test_support::TempDir home;
  std::shared_ptr<state::AppState> state = *state::AppState::create(home / "data");
  UpdateRuntime runtime;
  test_support::RecordingApp app{state};
  Fixture() { app.updates = &runtime; }
  const fs::path& data() const { return state->data_dir(); }
  // Copies the status out and releases the lock at once. It dereferences the lock unchecked, so it
  // must not be used after break_for_test on the status.
  update::PreparedUpdateStatus status() const { return **runtime.status.lock(); }
};

// Sets just the fields that vary or are required; from_update supplies the schema, the platform
// and the processor of this machine.
update::CachedUpdate record(std::string version, std::uint64_t size) {
  update::UpdateStatus status;
  status.latest_version = std::move(version);
  status.download_url = "https://dl.example/k.tar.gz";
  status.signature = "sig";
  return update::CachedUpdate::from_update(status, size);
}

// `package_size` is separate from the size in `cached`, so a test can leave a package shorter than
// its manifest claims.
void prepare(const fs::path& data, const update::CachedUpdate& cached, std::size_t package_size) {
  fs::create_directories(update::folder_path(data));
  write_file(update::payload_path(data), std::string(package_size, 'p'));
  write_file(update::manifest_path(data), update::record_text(cached));
}

}  // namespace

// Walks one runtime through a silent download, a player's download and an installation, then asks
// a runtime with a broken lock the same questions.
TEST(UpdateRuntime, QueriesReadTheTransferTheSafeWay) {
  UpdateRuntime runtime;
  EXPECT_FALSE(has_transfer(runtime));
  EXPECT_TRUE(cancel_software_update(runtime)) << "nothing to cancel is no failure";

  // The copy placed in the runtime shares the cancel flag through its shared pointer, so `silent`
  // still shows what happens to it.
  ActiveTransfer silent{.silent = true};
  **runtime.transfer.lock() = silent;
  EXPECT_TRUE(has_transfer(runtime));
  EXPECT_FALSE(is_busy(runtime)) << "a silent download alone is not busy";
  EXPECT_FALSE(is_installing(runtime));
  EXPECT_TRUE(try_begin_exit(runtime));
  EXPECT_TRUE(silent.cancel->load()) << "the exit stops the silent download";
  // Lowered by hand, so that a second signal would be noticed.
  silent.cancel->store(false);
  EXPECT_FALSE(try_begin_exit(runtime));
  EXPECT_FALSE(silent.cancel->load()) << "the second call does nothing";
  EXPECT_EQ(runtime.exit_state(), UpdateRuntime::exiting);

  // The exit has already begun, yet a player's download can be put in the slot and cancelled as
  // usual: cancelling does not look at the exit state.
  ActiveTransfer players{};
  **runtime.transfer.lock() = players;
  EXPECT_TRUE(is_busy(runtime));
  EXPECT_TRUE(cancel_software_update(runtime));
  EXPECT_EQ(cancelled(*players.cancel).error(), kDownloadCancelled);

  (*runtime.transfer.lock())->value().installing = true;
  EXPECT_TRUE(is_installing(runtime));
  EXPECT_EQ(cancel_software_update(runtime).error(), kInstallUnderWay);

  // With the slot unreadable, the yes-or-no queries all answer yes to hold the exit back, while
  // cancelling has to report an error.
  UpdateRuntime broken;
  broken.transfer.break_for_test();
  EXPECT_TRUE(has_transfer(broken));
  EXPECT_TRUE(is_installing(broken));
  EXPECT_TRUE(is_busy(broken));
  EXPECT_EQ(cancel_software_update(broken).error(), kUpdateStateUnreadable);
}

// The steps run in order against one data folder, each meeting the record the step before it left.
TEST(UpdateRuntime, AnInstallFailureOutlivesLaterFailuresOfTheSameUpdate) {
  Fixture f;
  record_failure(f.app, f.data(), "1.2.0", true, update::kInstall, "install broke");
  struct Step {
    std::optional<std::string> version;
    std::string_view operation;
    std::string error;
    // What the file must hold after the step, which differs from `error` whenever the installation
    // failure is kept.
    std::string stored_error;
  } steps[] = {
      {std::nullopt, update::kCheck, "check broke", "install broke"},
      {"1.2.0", update::kPrepare, "prepare broke", "install broke"},
      {"1.3.0", update::kPrepare, "other broke", "other broke"},
  };
  // The check has no version and the first preparation names 1.2.0, so both leave the stored
  // record. The preparation of 1.3.0 concerns another update and replaces it.
  for (const auto& step : steps) {
    EXPECT_EQ(record_failure(f.app, f.data(), step.version, false, step.operation, step.error),
              step.error);
    EXPECT_EQ((*update::read_failure(f.data()))->error, step.stored_error) << step.error;
    EXPECT_EQ(f.status().error, step.error) << "the status shows the newest failure";
  }
  // Every step passed false; the mark comes from the installation failure recorded first.
  EXPECT_TRUE(f.status().silent_update) << "never back to false";
  EXPECT_EQ(f.status().version, "1.3.0");
  EXPECT_EQ(f.status().phase, "error");
  // One event for each recorded failure: the installation and the three steps.
  EXPECT_EQ(f.app.names().size(), 4u);

  // The stored text is cut to 2048 characters, while the returned sentence and the status keep all
  // 3000.
  const std::string long_text(3000, 'x');
  EXPECT_EQ(record_failure(f.app, f.data(), "1.4.0", false, update::kInstall, long_text),
            long_text);
  auto stored = *update::read_failure(f.data());
  EXPECT_EQ(stored->error.size(), 2048u);
  EXPECT_EQ(stored->operation, "install");
  EXPECT_EQ(f.status().error, long_text);
  // Fixes the key order and the compact form; the expected text is exactly the first 50
  // characters, up to the opening quote of the error.
  EXPECT_EQ(read_file(update::failure_path(f.data())).substr(0, 50),
            R"({"version":"1.4.0","silent_update":false,"error":")");
}

// Tells absence from damage: a missing folder or file is a success holding nothing, while a
// malformed, oversized or linked file is an error.
TEST(UpdateRuntime, FailureRecordsAreReadWithinBounds) {
  Fixture f;
  EXPECT_FALSE(*update::read_failure(f.data())) << "no folder, no record";
  fs::create_directories(update::folder_path(f.data()));
  EXPECT_FALSE(*update::read_failure(f.data())) << "no record";
  const fs::path file = update::failure_path(f.data());
  // The version and the operation may be missing and then read as no value and an empty string;
  // the other three fields are required.
  write_file(file, R"({"silent_update":true,"error":"e","failed_at":5})");
  EXPECT_EQ(**update::read_failure(f.data()),
            (update::UpdateFailure{std::nullopt, true, "e", 5, ""}));
  // In turn: `failed_at` is missing, `silent_update` is a number instead of a boolean, and text
  // follows the closing brace.
  for (const std::string& text :
       {std::string(R"({"silent_update":true,"error":"e"})"),
        std::string(R"({"silent_update":1,"error":"e","failed_at":5})"), std::string("{} x")}) {
    write_file(file, text);
    EXPECT_EQ(update::read_failure(f.data()).error(), update::kFailureCorrupt) << text;
  }
  // One byte more than 128 KiB (131,072). The content is no valid record either, so getting the
  // size error rather than kFailureCorrupt shows that the size is checked before parsing.
  write_file(file, std::string(131'073, ' '));
  EXPECT_EQ(update::read_failure(f.data()).error(), update::kCacheFormatOrSize);
  fs::remove(file);
  // The link's target is a valid record, so the refusal can only come from the link itself.
  write_file(f.home / "elsewhere", R"({"silent_update":true,"error":"e","failed_at":5})");
  fs::create_symlink(f.home / "elsewhere", file);
  EXPECT_EQ(update::read_failure(f.data()).error(), update::kCacheFormatOrSize);

  fs::remove_all(update::folder_path(f.data()));
  fs::create_directories(f.home / "real");
  // The same rule for the folder: a link is refused even though it leads to a real directory.
  fs::create_directory_symlink(f.home / "real", update::folder_path(f.data()));
  EXPECT_EQ(update::cache_access(f.data(), true).error(), update::kFolderNotDirectory);
}

// First checks the record alone, as text and against this machine, then together with the package
// file beside it.
TEST(UpdateCache, ReadsOnlyARecordForThisSystemWithItsWholePackage) {
  Fixture f;
  const auto& identity = platform::this_platform();
  auto good = record("0.7.0", 10);
  EXPECT_EQ(update::parse_record(update::record_text(good)), good);
  EXPECT_EQ(
      update::record_text(good),
      R"({"schema":1,"version":"0.7.0","url":"https://dl.example/k.tar.gz","signature":"sig",)"
      R"("platform":")" +
          std::string(identity.platform_name) + R"(","arch":")" + identity.update_arch +
          R"(","size":10})");

  // Each case spoils one property of an otherwise good record, so the error can only come from
  // that property.
  struct Case {
    const char* name;
    update::CachedUpdate record;
    std::string_view error;
  } refused[] = {
      {"size 0", record("0.7.0", 0), update::kRecordNotApplicable},
      {"one byte over 128 MiB", record("0.7.0", 134'217'729), update::kRecordNotApplicable},
      {"schema 2",
       [] {
         auto r = record("0.7.0", 1);
         r.schema = 2;
         return r;
       }(),
       update::kRecordNotApplicable},
      {"another processor",
       [] {
         auto r = record("0.7.0", 1);
         r.arch = "sparc";
         return r;
       }(),
       update::kRecordNotApplicable},
      {"another system",
       [] {
         auto r = record("0.7.0", 1);
         r.platform = "beos";
         return r;
       }(),
       update::kRecordNotApplicable},
  };
  for (const auto& c : refused) EXPECT_EQ(c.record.update(kCurrent).error(), c.error) << c.name;
  // The limit is inclusive: 134,217,728 bytes are exactly 128 MiB, and the refused case above has
  // one byte more.
  EXPECT_TRUE(record("0.7.0", 134'217'728).update(kCurrent));

  // The manifest promises 10 bytes and the package has 9.
  prepare(f.data(), good, 9);
  EXPECT_EQ(update::load_cached(f.data(), kCurrent).error(), update::kPackageIncomplete);
  EXPECT_TRUE(fs::exists(update::manifest_path(f.data())));
  EXPECT_TRUE(fs::exists(update::payload_path(f.data()))) << "a short package keeps both";

  write_file(update::payload_path(f.data()), std::string(10, 'p'));
  EXPECT_EQ(update::load_cached(f.data(), kCurrent).value_or(std::nullopt), std::optional(good));

  std::string extra = update::record_text(good);
  // Inserted right after the opening brace, so the text stays valid JSON with one key more.
  extra.insert(1, R"("more":[1],)");
  write_file(update::manifest_path(f.data()), extra);
  EXPECT_EQ(update::load_cached(f.data(), kCurrent).value_or(std::nullopt), std::optional(good))
      << "unknown keys";
  std::string no_size = update::record_text(good);
  // Cuts the text before the size and closes the object again. It is still valid JSON, so the
  // error comes from the missing field and not from the syntax.
  no_size = no_size.substr(0, no_size.find(R"(,"size")")) + "}";
  write_file(update::manifest_path(f.data()), no_size);
  EXPECT_EQ(update::load_cached(f.data(), kCurrent).error(), update::kRecordCorrupt);

  prepare(f.data(), record("0.6.22", 10), 10);
  // A record of the running version is not an error: the result is a success holding nothing, and
  // both files are removed.
  auto stale = update::load_cached(f.data(), kCurrent);
  EXPECT_TRUE(stale && !*stale);
  EXPECT_FALSE(fs::exists(update::manifest_path(f.data())));
  EXPECT_FALSE(fs::exists(update::payload_path(f.data()))) << "the running version removes both";
}

// Storing a package returns the failure it kept, if there is one, and otherwise removes the old
// record.
TEST(UpdateCache, StoringKeepsOnlyAnInstallFailureOfTheSameVersion) {
  Fixture f;
  ASSERT_TRUE(update::write_failure(f.data(), "0.7.0", true, update::kInstall, "broke"));
  auto kept = update::store_prepared(f.data(), record("0.7.0", 3), "abc");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->error, "broke");
  EXPECT_EQ(read_file(update::payload_path(f.data())), "abc");
  // write_failure replaces the installation record unconditionally; the rule that protects it
  // lives in record_failure. The next store therefore finds a preparation failure and drops it.
  ASSERT_TRUE(update::write_failure(f.data(), "0.7.0", true, update::kPrepare, "broke"));
  EXPECT_FALSE(*update::store_prepared(f.data(), record("0.7.0", 3), "abc"));
  EXPECT_FALSE(fs::exists(update::failure_path(f.data())));
  ASSERT_TRUE(update::clear_prepared(f.data()));
  EXPECT_FALSE(fs::exists(update::payload_path(f.data())));
}

TEST(UpdateRuntime, HydrateRebuildsTheStatusFromDiskOnce) {
  Fixture f;
  prepare(f.data(), record("0.7.0", 4), 4);
  // The failed version equals the running 0.6.22, so `hydrate` treats the record as out of date
  // and deletes it.
  ASSERT_TRUE(update::write_failure(f.data(), "0.6.22", false, update::kInstall, "old"));
  ASSERT_TRUE(hydrate(f.app, *f.state, kCurrent));
  EXPECT_EQ(f.status(), (update::PreparedUpdateStatus{
                            "ready", "0.7.0", true, true, 4, 4, {}, std::string(kCurrent), {}}));
  EXPECT_FALSE(fs::exists(update::failure_path(f.data()))) << "an out-of-date failure goes";
  EXPECT_EQ(f.app.names(), std::vector<std::string>{"software-update-state"});

  // A second reading would now find no package and fall back to idle, so a phase that is still
  // ready proves that the disk was not read again.
  fs::remove(update::manifest_path(f.data()));
  ASSERT_TRUE(hydrate(f.app, *f.state, kCurrent));
  EXPECT_EQ(f.status().phase, "ready") << "read once per process";

  Fixture g;
  prepare(g.data(), record("0.7.0", 4), 4);
  ASSERT_TRUE(update::write_failure(g.data(), "0.7.0", false, update::kInstall, "new"));
  // Only the status is broken: the rebuild runs but cannot be published, so `hydrated` must stay
  // false.
  g.runtime.status.break_for_test();
  EXPECT_EQ(hydrate(g.app, *g.state, kCurrent).error(), kUpdateStateUnreadable);
  EXPECT_FALSE(**g.runtime.hydrated.lock()) << "tried again next time";
  EXPECT_EQ(software_update_state(*g.state, g.app, kCurrent).error(), kUpdateStateUnreadable);
}

TEST(UpdateRuntime, ANewerFailureShowsBesideTheReadyPackage) {
  Fixture f;
  prepare(f.data(), record("0.7.0", 4), 4);
  // Version 0.7.0 is newer than the running one, so this record is not out of date and turns the
  // phase to an error while the package stays ready.
  ASSERT_TRUE(update::write_failure(f.data(), "0.7.0", true, update::kInstall, "new"));
  auto shown = software_update_state(*f.state, f.app, kCurrent);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (update::PreparedUpdateStatus{
                        "error", "0.7.0", true, true, 4, 4, "new", std::string(kCurrent), {}}));
  // Fixes the wire form of the default status: the key order is part of it, and absent values are
  // written as null instead of being left out.
  EXPECT_EQ(json::compact_ordered(update::to_json(update::PreparedUpdateStatus{})),
            R"({"phase":"idle","version":null,"silent_update":false,"ready":false,)"
            R"("received":0,"total":null,"error":null,"installed_version":"","updated_to":null})");
}

// The launcher started after an install says which version it now is,
// once; a note of another version says nothing; a failed check of an
// earlier run is not shown again (the next check asks afresh), while an
// install's failure still is.
TEST(UpdateRuntime, TheStartAfterAnInstallSaysSoAndAnOldCheckFailureStaysUnshown) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // the note an install left
    std::optional<std::string> failed;     // the operation of a recorded failure
    std::optional<std::string> updated_to;
    std::string phase;
  } cases[] = {
      {"after an install of this version", "0.6.22", {}, "0.6.22", "idle"},
      {"a note of another version", "0.6.21", {}, {}, "idle"},
      {"a failed check of an earlier run", {}, std::string(update::kCheck), {}, "idle"},
      {"a failed install of a newer version", {}, std::string(update::kInstall), {}, "error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.installed) ASSERT_TRUE(update::write_installed(f.data(), *c.installed)) << c.name;
    // The failed version is newer than the running one in both failure cases, so the operation
    // alone decides whether the failure is shown.
    if (c.failed)
      ASSERT_TRUE(update::write_failure(f.data(), "0.7.0", false, *c.failed, "no connection"))
          << c.name;
    auto shown = software_update_state(*f.state, f.app, kCurrent);
    ASSERT_TRUE(shown) << c.name << ": " << shown.error();
    EXPECT_EQ(shown->installed_version, kCurrent) << c.name;
    EXPECT_EQ(shown->updated_to, c.updated_to) << c.name;
    EXPECT_EQ(shown->phase, c.phase) << c.name;
    // Holds for the note of 0.6.21 too: a note that does not match is removed without being
    // announced.
    EXPECT_FALSE(fs::exists(update::installed_path(f.data()))) << c.name << ": said once";
  }
}

}  // namespace services
