/*
 * Backs up and restores a small world against a fake HTTPS service and checks the answers, the
 * actions the service saw and the files left on disk. The fixture builds the world, registers a
 * device, then calls the job coroutines directly with its own identity and cancel flag, so no lock
 * and no job registration take part. A typical test backs up first, because that leaves the
 * objects on the service; it then opens the sealed manifest, alters it, seals it again under a new
 * snapshot id and restores that. Refused restores are judged by their exact failure text, an
 * unchanged saves folder and an empty staging folder. The last test exercises the staging claims
 * alone, without the service.
 */
#include "core/services/backup/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/base/base64.h"
#include "core/base/paths.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/objects.h"
#include "core/services/backup/remote.h"
#include "core/services/backup/restore_staging.h"
#include "core/services/backup/upload.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "tests/support/backup_fake.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace services::backup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_task;
using test_support::write_file;

// This id is also the folder name under data/instances, where game() looks for the world. The
// other id stands for an instance marked as not managed, which a restore must refuse.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOutside = "6e1f2a4b-1111-4c2d-9e3f-000000000001";

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  // A sorted map makes two trees comparable with == whatever order the directory walk takes. Empty
  // folders leave no trace in it, so a test about bare folders needs another check.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      found[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  return found;
}

// World holds five files: four that count as save data and notes.txt, which does not. Two of the
// four have equal content, so a full backup means four records but three distinct objects.
class BackupJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = state::AppState::create(temp_ / "data");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    app_ = std::make_shared<test_support::RecordingApp>(state_);
    ASSERT_TRUE(state_->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = kId, .name = "Main", .game_dir = game().string(), .managed = true},
                      {.id = kOutside,
                       .name = "Elsewhere",
                       .game_dir = (temp_ / "outside").string(),
                       .managed = false}};
    }));
    const fs::path world = saves() / "World";
    fs::create_directories(world / "region");
    // The explicit length 4 keeps the zero bytes; built from the bare literal, the string would
    // end after its first byte.
    write_file(world / "level.dat",
               worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
    // Content that does not compress, so its object is as large as it.
    std::string region(300'000, '\0');
    // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps by definition,
    // and the top byte is taken because the low bits of such a generator repeat after a short
    // period.
    std::uint32_t seed = 12345;
    for (char& byte : region) {
      seed = seed * 1103515245 + 12345;
      byte = static_cast<char>(seed >> 24);
    }
    // The size matters to the timed tests: at 50,000 bytes per second this object takes about six
    // seconds, at 600,000 about half a second.
    write_file(world / "region" / "r.0.0.mca", region);
    write_file(world / "data" / "a.dat", "same content");
    write_file(world / "data" / "b.dat", "same content");
    write_file(world / "notes.txt", "not save data");
    // Taken after the last write, notes.txt included, so a later comparison notices a changed,
    // added or lost file anywhere under saves.
    before_ = files_below(saves());

    crypto::Key secret;
    secret.fill(0x42);
    identity_ = *Identity::from_secret(secret, std::string(64, 'f'));
    // The closure must outlive the coroutine, since the captured `this` lives in the closure and
    // not in the coroutine frame. Calling it inside run_task's argument keeps it alive until the
    // task has finished.
    auto registered = run_task([this]() -> boost::asio::awaitable<Result<void>> {
      KS_CO_TRY_ASSIGN(Remote open, Remote::open(settings_url()));
      // This leaves "register" as the first action the service records, which is why the expected
      // action lists below begin with it.
      KS_CO_TRY(co_await register_device(open, identity_, ""));
      co_return Result<void>{};
    }());
    ASSERT_TRUE(registered) << registered.error();
  }
  fs::path game() const { return temp_ / "data" / "instances" / kId; }
  fs::path saves() const { return game() / "saves"; }

  // The same cancel_ goes into each call and nothing resets it, so once a test sets it, later
  // backups and restores in that test are cancelled too.
  Result<std::string> back_up(std::string world = "World") {
    return run_task(
        upload_bound(app_, *state_, identity_, kId, std::move(world), "job-1", cancel_));
  }
  Result<std::string> restore(const std::string& snapshot, std::string instance = kId) {
    return run_task(
        restore_bound(app_, *state_, identity_, std::move(instance), snapshot, "job-2", cancel_));
  }
  // The manifest of the last prepared snapshot, as this device opens it.
  Manifest last_manifest() {
    // A copy is kept in a local because `body` refers into it. At least one snapshot must have
    // been prepared, as back() on an empty list is undefined.
    const auto prepared = service_.prepared();
    const auto& body = prepared.back();
    return *identity_.unseal(std::string(body.at("id").as_string()),
                             std::string(body.at("manifest").as_string()));
  }
  // A snapshot of this device holding `manifest`.
  std::string snapshot_of(const Manifest& manifest, const std::string& id) {
    // Sealing takes the snapshot id, and unsealing takes it again, so the manifest is stored under
    // the very id it was sealed with. Only the manifest is placed here; the objects it names must
    // already be there from an earlier backup.
    service_.set_manifest(id, *identity_.seal(id, manifest));
    return id;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& [action, authorization] : service_.actions()) names.push_back(action);
    return names;
  }
  // A staging folder that was never created counts as empty, since a restore may be refused before
  // it needs one.
  bool staging_empty() const {
    const fs::path staging = temp_ / "data" / "restore-staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  // Declaration order matters from here on: temp_ comes first and so is destroyed last, after the
  // state that works inside it, and https_ precedes the two members built on it.
  test_support::TempDir temp_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<test_support::RecordingApp> app_;
  test_support::HttpsFake https_{{test_support::kBackupHost}};
  test_support::TestEndpoints endpoints_{https_};
  test_support::BackupFake service_{https_};
  Identity identity_;
  base::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::string> before_;
};

TEST_F(BackupJobs, ABackupRestoresAsANewWorldBesideTheOldOne) {
  auto done = back_up();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "已备份「World」：4 个文件；跳过 1 个非存档文件");
  // Three chunks for four records: the two equal files share one object, and each of the three
  // distinct objects fits in a single piece.
  EXPECT_EQ(actions(), (std::vector<std::string>{"register", "challenge", "authenticate", "prepare",
                                                 "chunk", "chunk", "chunk", "commit"}));
  // Equal files: two records, one object listed twice, sent once.
  const Manifest manifest = last_manifest();
  ASSERT_EQ(manifest.files.size(), 4u);
  // Records come sorted by path: data/a.dat, data/b.dat, level.dat, region/r.0.0.mca. Other tests
  // rely on these indexes 0 to 3.
  EXPECT_EQ(manifest.files[0].path, "data/a.dat");
  EXPECT_EQ(manifest.files[0].object, manifest.files[1].object);
  EXPECT_EQ(manifest.world, "World");
  EXPECT_EQ(manifest.instance, "Main");
  EXPECT_EQ(manifest.skipped, 1u);
  const auto prepared = service_.prepared().back();
  EXPECT_EQ(prepared.at("objects").as_array().size(), 4u);
  EXPECT_EQ(prepared.at("objects").as_array()[0], prepared.at("objects").as_array()[1]);
  const std::string snapshot(prepared.at("id").as_string());
  EXPECT_EQ(service_.committed(), std::vector<std::string>{snapshot});

  const auto events = app_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().second.at("label"), json::value(kPackingLabel));
  EXPECT_EQ(events.back().second.at("label"), json::value(kUploadingLabel));
  // The last report must reach the total, or a progress bar would stop short of its end on
  // success.
  EXPECT_EQ(events.back().second.at("current"), events.back().second.at("total"));

  // The same world again packs from the cache and sends no piece.
  const std::size_t pieces = service_.chunks().size();
  ASSERT_TRUE(back_up());
  EXPECT_EQ(service_.chunks().size(), pieces);

  auto restored = restore(snapshot);
  ASSERT_TRUE(restored) << restored.error();
  // The new name is rebuilt from the success text: the first '-' ends the prefix, the next ten
  // characters are the Unix time in seconds, and the first eight of the snapshot id follow. Second
  // 1700000000 with id abcdefgh-rest gives 云端恢复-1700000000-abcdefgh.
  const std::string name =
      "云端恢复-" + restored->substr(restored->find('-') + 1, 10) + "-" + snapshot.substr(0, 8);
  EXPECT_EQ(*restored, "已恢复为新世界「" + name + "」，原存档保留");
  std::map<std::string, std::string> expected;
  // Paths in before_ start at saves, those of the new world at its own root, so the six characters
  // of "World/" are cut: World/data/a.dat becomes data/a.dat. notes.txt was skipped by the backup
  // and cannot come back.
  for (const auto& [path, content] : before_)
    if (path.starts_with("World/") && path != "World/notes.txt") expected[path.substr(6)] = content;
  EXPECT_EQ(files_below(saves() / name), expected);
  // Four save files and notes.txt, which shows that the backup did not delete what it skipped.
  EXPECT_EQ(files_below(saves() / "World").size(), 5u) << "the old world is untouched";
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupJobs, ARestoreRemovesTheStagingFoldersThatStoppedRestoresLeft) {
  ASSERT_TRUE(back_up());
  const std::string snapshot(service_.prepared().back().at("id").as_string());
  // What restores killed midway left: a half-written world, a bare object.
  const fs::path staging = temp_ / "data" / "restore-staging";
  // Both leftovers lie in folders that no running restore holds, so the next restore may remove
  // them.
  write_file(staging / "8d3c2f0e-5a6b-4c7d-8e9f-0a1b2c3d4e5f" / "world" / "region" / "r.0.0.mca",
             std::string(4096, 'x'));
  write_file(staging / "2b1a0f9e-8d7c-4b6a-9f8e-7d6c5b4a3f2e" / "object.zip", "partial");
  auto restored = restore(snapshot);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->starts_with("已恢复为新世界「云端恢复-")) << *restored;
  // Holds only if the restore removed the two leftovers and its own folder as well.
  EXPECT_TRUE(staging_empty());
}

// The steps share one fixture and their order counts: the cancel comes last because its flag stays
// set.
TEST_F(BackupJobs, BackupFailuresAndWhatReachesTheService) {
  // A running game: nothing packed, nothing sent.
  (**state_->running_games.lock())[kId] = state::RunningGame{.pid = 42};
  EXPECT_EQ(back_up().error(), kGameRunningForBackup);
  (**state_->running_games.lock()).clear();
  // Nothing but the registration from SetUp, so the running game is noticed before the service is
  // even asked for a challenge.
  EXPECT_EQ(actions(), std::vector<std::string>{"register"});

  // The service down: its own sentence, nothing prepared.
  test_support::FakeRoute down;
  // The body is not JSON, so the answer names the HTTP status instead of repeating the page.
  down.status = 503;
  down.body = "<html>down</html>";
  service_.replace_next("challenge", down);
  EXPECT_EQ(back_up().error(), "云备份服务没有返回有效 JSON（HTTP 503）。请检查 PHP 部署。");
  EXPECT_TRUE(service_.prepared().empty());

  // A network failure during the upload: no delete.
  test_support::FakeRoute broken;
  // Here the body is JSON with an error text, and that text is passed on together with the status.
  broken.status = 500;
  broken.body = R"({"error":"磁盘已满"})";
  service_.replace_next("chunk", broken);
  EXPECT_EQ(back_up().error(), "云备份：磁盘已满（HTTP 500）");
  // Unlike a cancel, a failed piece leaves the prepared snapshot on the service, neither deleted
  // nor committed.
  EXPECT_TRUE(service_.deleted().empty());
  EXPECT_TRUE(service_.committed().empty());

  // A cancel while packing sends nothing.
  const std::size_t asked = actions().size();
  cancel_->store(true);
  auto cancelled = back_up();
  ASSERT_FALSE(cancelled);
  // Either text is right: it depends on whether packing or hashing looks at the flag first.
  EXPECT_TRUE(cancelled.error() == kPackCancelled || cancelled.error() == kHashCancelled)
      << cancelled.error();
  EXPECT_EQ(actions().size(), asked);
}

TEST_F(BackupJobs, AFileRewrittenAfterItWasPackedStopsTheBackupBeforeAnythingIsSent) {
  // The game writes the first file again while the last one is packed.
  const fs::path first = saves() / "World" / "data" / "a.dat";
  auto writer = std::make_shared<state::BasicApp>(
      state_, [&](std::string_view event, const json::value& payload) {
        // With four files, the report with current 3 comes when data/a.dat, the first in order, is
        // already packed. The new text has the same twelve bytes of length, so comparing sizes
        // would not reveal the change.
        if (event == "job-progress" && payload.at("label") == json::value(kPackingLabel) &&
            payload.at("current") == 3)
          write_file(first, "SAME CONTENT");
      });
  // Called directly because back_up() passes the recording app, while this test needs the one
  // whose callback rewrites the file.
  auto changed = run_task(upload_bound(writer, *state_, identity_, kId, "World", "job", cancel_));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kContentChanged);
  EXPECT_EQ(actions(), std::vector<std::string>{"register"});
}

TEST_F(BackupJobs, ACancelDuringTheUploadDeletesThePreparedSnapshot) {
  // The service already holds nothing; every piece takes a while.
  test_support::FakeRoute slow;
  // The delay holds the first piece open long enough for the cancel to arrive while it is in
  // flight.
  slow.head_delay = std::chrono::milliseconds(1500);
  slow.body = R"({"offset":1})";
  for (int i = 0; i < 3; ++i) service_.replace_next("chunk", slow);
  std::jthread canceller([this] {
    // Waits until a chunk request has been seen, for at most 200 rounds of 20 ms, about four
    // seconds. The flag is set even if none shows up, so the test ends rather than hangs.
    for (int i = 0; i < 200 && service_.chunks().empty(); ++i) {
      const auto names = actions();
      if (std::find(names.begin(), names.end(), "chunk") != names.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel_->store(true);
  });
  auto cancelled = back_up();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kUploadCancelled);
  ASSERT_EQ(service_.prepared().size(), 1u);
  // Exactly the id that was prepared, once, and no commit: a cancelled upload leaves no
  // half-filled snapshot behind.
  EXPECT_EQ(service_.deleted(),
            std::vector<std::string>{std::string(service_.prepared()[0].at("id").as_string())});
  EXPECT_TRUE(service_.committed().empty());
}

TEST_F(BackupJobs, RestoresThatAreRefusedLeaveTheInstanceAsItWas) {
  ASSERT_TRUE(back_up());
  const Manifest good = last_manifest();
  // The cases below change records by index, so the two they lean on are pinned first.
  ASSERT_EQ(good.files[2].path, "level.dat");
  const FileRecord& big = good.files[3];
  ASSERT_EQ(big.path, "region/r.0.0.mca");

  // Works on a copy, so each case differs from the good manifest by its own change alone.
  auto with = [&](auto change) {
    Manifest changed = good;
    change(changed);
    return changed;
  };
  // The expected text tells how far a manifest got. Version, record count and total size are
  // judged first, then the form of the records, then the object itself. A value at a limit must
  // therefore fail later than one beyond it: 20,000 bare records pass the count and fail as
  // records, 20,001 fail on the count.
  struct Case {
    std::string name;
    Manifest manifest;
    // For the one-byte cases the declared size moves, not the object: declaring one byte less
    // makes the object too long, one byte more makes it too short.
    std::string failure;
  } cases[] = {
      {"version", with([](Manifest& m) { m.version = 2; }), std::string(kManifestTooLarge)},
      {"20,000 records",
       with([](Manifest& m) { m.files.assign(kMaxRecords, FileRecord{"a.dat"}); }),
       std::string(kRecordUnsupported)},
      {"20,001 records",
       with([](Manifest& m) { m.files.assign(kMaxRecords + 1, FileRecord{"a.dat"}); }),
       std::string(kManifestTooLarge)},
      {"sum at the limit", with([](Manifest& m) {
         // The other sizes are subtracted, so the sum is exactly 5,000,000,000 and passes; the
         // object is then refused for not fitting the size claimed. In the next case the other
         // sizes come on top of the limit.
         m.files[3].size = kMaxManifestBytes - m.files[0].size - m.files[1].size - m.files[2].size;
       }),
       std::string(kObjectShapeInvalid)},
      {"sum one more", with([](Manifest& m) { m.files[3].size = kMaxManifestBytes; }),
       std::string(kManifestTooLarge)},
      {"overflow", with([](Manifest& m) {
         // UINT64_MAX + 2 wraps to 1, so a plain 64-bit sum would look tiny and pass. The total
         // has to be checked without wrapping.
         m.files[2].size = UINT64_MAX;
         m.files[3].size = 2;
       }),
       std::string(kManifestTooLarge)},
      {"upper-case name", with([](Manifest& m) {
         // Upper-case hex digits pass the check of the name's form, but the service knows the
         // object by its lower-case name only, so it is reported as missing.
         for (char& c : m.files[3].object) c = static_cast<char>(std::toupper(c));
       }),
       std::string(kObjectMissing)},
      {"63 digits", with([](Manifest& m) { m.files[3].object.pop_back(); }),
       std::string(kRecordUnsupported)},
      {"65 digits", with([](Manifest& m) { m.files[3].object += "a"; }),
       std::string(kRecordUnsupported)},
      {"g", with([](Manifest& m) { m.files[3].object[5] = 'g'; }), std::string(kRecordUnsupported)},
      {"encrypted size at the limit",
       with([](Manifest& m) { m.files[3].encrypted_size = kMaxEncryptedBytes; }),
       std::string(kObjectShort)},
      {"encrypted size one more",
       with([](Manifest& m) { m.files[3].encrypted_size = kMaxEncryptedBytes + 1; }),
       std::string(kRecordUnsupported)},
      {"not save data", with([](Manifest& m) { m.files[3].path = "notes.txt"; }),
       std::string(kRecordUnsupported)},
      {"climbing", with([](Manifest& m) { m.files[0].path = "../escape.dat"; }),
       std::string(base::kPathEscapes)},
      {"one byte longer", with([](Manifest& m) { --m.files[3].encrypted_size; }),
       std::string(kObjectTooLong)},
      {"one byte short", with([](Manifest& m) { ++m.files[3].encrypted_size; }),
       std::string(kObjectShort)},
      {"missing object", with([](Manifest& m) { m.files[3].object = std::string(64, 'a'); }),
       std::string(kObjectMissing)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the request check for "climbing" sees this restore alone.
    https_.clear_log();
    auto refused = restore(snapshot_of(c.manifest, "case-" + std::to_string(++n)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.failure);
    EXPECT_EQ(files_below(saves()), before_);
    EXPECT_TRUE(staging_empty());
    // One escaping path stops the whole restore before a single object is requested, even those of
    // the sound records.
    if (c.name == "climbing") {
      for (const auto& request : https_.requests())
        EXPECT_EQ(request.target.find("action=object"), std::string::npos);
    }
  }

  // A damaged object of the right size: its digest refuses it.
  std::string damaged = service_.object(big.object);
  // XOR with a nonzero value is sure to change the byte while the length stays, so the size checks
  // pass and only the digest can refuse it. The service keeps this damaged object, which is why
  // the step follows the table.
  damaged[damaged.size() / 2] ^= 0x55;
  service_.set_object(big.object, damaged);
  auto corrupt = restore(snapshot_of(good, "damaged"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), kObjectDigestMismatch);
  EXPECT_EQ(files_below(saves()), before_);
  EXPECT_TRUE(staging_empty());

  // Outside instances and missing manifests are refused before the objects.
  https_.clear_log();
  // The snapshot exists, so the refusal comes from the instance alone, and without a single
  // request.
  EXPECT_EQ(restore("damaged", kOutside).error(), kNotManaged);
  EXPECT_TRUE(https_.requests().empty());
  test_support::FakeRoute empty;
  empty.body = "{}";
  service_.replace_next("manifest", empty);
  EXPECT_EQ(restore("damaged").error(), kManifestMissing);
}

TEST_F(BackupJobs, ARestoreNeverReplacesAWorldAndStopsSoonOnCancel) {
  ASSERT_TRUE(back_up());
  const Manifest good = last_manifest();
  // The first eight characters become the end of the new world's name and must match the folders
  // made below.
  const std::string snapshot = snapshot_of(good, "abcdefgh-rest");
  // Whatever second the restore takes, its name is taken already.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Thirty seconds of names are taken in advance, since the second in which the restore picks its
  // name cannot be known.
  for (auto second = now; second < now + 30; ++second)
    fs::create_directories(saves() / ("云端恢复-" + std::to_string(second) + "-abcdefgh"));
  const auto taken = files_below(saves());
  EXPECT_EQ(restore(snapshot).error(), kRestoreTargetExists);
  EXPECT_EQ(files_below(saves()), taken);
  EXPECT_TRUE(staging_empty());

  // A slow object: the cancel is seen while its body trickles in.
  test_support::FakeRoute slow;
  slow.body = service_.object(good.files[3].object);
  slow.bytes_per_second = 50'000;
  // This reply serves the region's bytes for whatever object is asked, hence the manifest below
  // with that one record.
  service_.replace("object", slow);
  std::jthread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel_->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  Manifest region_only = good;
  region_only.files = {good.files[3]};
  auto cancelled = restore(snapshot_of(region_only, "slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kRestoreCancelled);
  // The full body would need about six seconds, so ending within three proves that the download
  // was broken off midway.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupJobs, ARestoreAnswersTheFailureOfItsEarliestRecordWhicheverFailsFirst) {
  ASSERT_TRUE(back_up());
  const Manifest good = last_manifest();
  // The first record's object trickles in and ends one byte short; the
  // second is refused at once, while the first is still downloading.
  test_support::FakeRoute slow;
  slow.body = service_.object(good.files[3].object);
  slow.bytes_per_second = 600'000;
  service_.replace("object", slow);
  Manifest both = good;
  // The order is turned round: the slow region object comes first, the record that fails at once
  // second.
  both.files = {good.files[3], good.files[2]};
  // The object ends one byte before its declared size, so this failure appears only after the
  // whole body, about half a second in.
  ++both.files[0].encrypted_size;
  both.files[1].path = "notes.txt";
  auto refused = restore(snapshot_of(both, "earliest"));
  ASSERT_FALSE(refused);
  // The answer follows the order of the records, not of time, so the same manifest gives the same
  // message on each run.
  EXPECT_EQ(refused.error(), kObjectShort);
  EXPECT_EQ(files_below(saves()), before_);
  EXPECT_TRUE(staging_empty());
}

// A claim makes a folder of its own under the root and clears out the rest, sparing those still
// held by claims in this process.
TEST(RestoreStaging, AClaimRemovesOnlyWhatNoRestoreOfThisProcessHolds) {
  test_support::TempDir temp;
  const fs::path root = temp / "restore-staging";
  auto running = RestoreStaging::claim(root);
  ASSERT_TRUE(running) << running.error();
  write_file(running->path() / "world" / "level.dat", "in use");
  write_file(root / "4f3e2d1c-0b9a-4876-8543-210fedcba987" / "world" / "level.dat", "left");
  write_file(root / "stray-file", "left");
  // A link left there goes itself; what it points at stays.
  write_file(temp / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(temp / "elsewhere", root / "link");

  // Declared outside the block because the path is needed after the claim itself is gone.
  std::optional<fs::path> second_path;
  {
    auto second = RestoreStaging::claim(root);
    ASSERT_TRUE(second) << second.error();
    second_path = second->path();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    EXPECT_EQ(names,
              (std::set<std::string>{running->path().filename(), second->path().filename()}));
    EXPECT_EQ(read_file(running->path() / "world" / "level.dat"), "in use");
    EXPECT_TRUE(fs::is_directory(second->path()));
  }
  // Leaving the block destroys the second claim and its folder with it; the first claim's folder
  // must survive both that and the earlier clearing.
  EXPECT_FALSE(fs::exists(*second_path));
  EXPECT_EQ(read_file(running->path() / "world" / "level.dat"), "in use");
  EXPECT_EQ(read_file(temp / "elsewhere" / "keep.txt"), "keep");
  // Copied beforehand, since the path cannot be asked for once the claim is replaced.
  const fs::path held = running->path();
  // Assigning a failure destroys the claim held in the result, and that removes its folder.
  running = fail(std::string("done"));  // the restore ends
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace services::backup
