// Updating, archiving, restoring, deleting and importing instances through
// the line protocol of the built core.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/version_files.h"
#include "core/instances/archives.h"
#include "core/instances/instance_delete.h"
#include "core/instances/instance_import.h"
#include "core/instances/instance_update.h"
#include "core/state/app_state.h"
#include "core/worlds/save_lock.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::at;
using test_support::error_of;
using test_support::listing;
using test_support::result_of;
using test_support::text;
using test_support::write_file;

namespace {

// Both ids are in the lower-case, hyphenated form. The refusal test writes the same digits as this
// one in capitals and without hyphens, and the delete turns both spellings down as invalid ids.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Fixture for the instance commands. A test first fills the data folder with seed and populate and
// then starts the core, which begins with that state. Afterwards it talks to the core through
// session.ask or session.send, and checks the disk directly.
class InstanceCommands : public ::testing::Test {
 protected:
  // Stores the list through AppState instead of hand-written JSON, so the file has the form the
  // state code itself writes. The 4096 MB set here is what an imported instance later carries as
  // its memory_mb. A failed ASSERT leaves only this helper, not the test that called it.
  void seed(const std::vector<state::Instance>& instances) {
    auto state = state::AppState::create(data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = instances;
      db.settings.memory_mb = 4096;
    }));
  }
  fs::path data() const { return session.data(); }
  fs::path folder(const std::string& id) const { return data() / "instances" / id; }
  // A fixed created_at and a game_dir derived from the id make two calls with the same arguments
  // give equal records, so a test can compare the core's answer with a fresh managed(kId). Tests
  // that need an odd record change single fields afterwards.
  state::Instance managed(const std::string& id, std::string name = "Main") const {
    return {.id = id,
            .name = std::move(name),
            .version = "1.20.1",
            .loader = "原版",
            .game_dir = folder(id).string(),
            .managed = true,
            .created_at = 1};
  }
  // A managed instance with a world, launch files and archive records.
  void populate(const std::string& id) {
    write_file(folder(id) / "options.txt", "lang:en_us\n");
    write_file(folder(id) / "saves/World/level.dat", "level");
    // The test with a second game locks this very path, so the file has to exist in the populated
    // world.
    write_file(folder(id) / "saves/World/session.lock", "\xe2\x98\x83");
    write_file(folder(id) / "saves/World/region/r.0.0.mca", "region");
    // A plain file directly under saves, so a delete that looks for worlds there also meets an
    // entry that is no folder.
    write_file(folder(id) / "saves/notes.txt", "not a world");
    write_file(data() / "runtime" / id / "natives/lib.so", "native");
    // Two records for one id: a delete has to take every file named after the id and a hyphen, not
    // just the first or the newest.
    write_file(data() / "archives" / (id + "-100.json"), "{}");
    write_file(data() / "archives" / (id + "-200.json"), "{}");
  }
  // The list as the running core holds it, not as state.json has it: it still answers after a test
  // has put a folder in that file's place. Tests pick entries by position, so the order counts
  // too.
  json::value instances() { return at(session.ask("instance_list"), "result", "instances"); }
  // The confirmation has to equal the record's game_dir exactly; the same path with a slash at its
  // end is refused as changed.
  json::value remove(const std::string& id, const std::string& confirmation) {
    return session.ask("delete_instance", {{"id", id}, {"confirmation_path", confirmation}});
  }

  // Built anew for each test. It already has its home and data folders before the core is started,
  // which is what lets seed and populate run first.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(InstanceCommands, UpdateChecksStoresAndTurnsTheCompanionOn) {
  state::Instance fabric = managed(kOtherId, "Fabric");
  // The test puts no files for this version under the data folder, and the switch-on further down
  // expects the companion's install to end unfinished.
  fabric.version = "custom-fabric";
  fabric.loader = "Fabric";
  state::Instance already = managed("already", "Already");
  // On before the core starts, so sending true for this instance later is no change from off to
  // on.
  already.auto_vantlock_game = true;
  seed({managed(kId), fabric, already});
  session.start();

  auto update = [&](json::value arguments) { return session.ask("update_instance", arguments); };
  // A missing and a negative memory_mb give the same message, because both fail while the
  // arguments are read. 511 is read without trouble and fails the range check instead, which has
  // its own message.
  EXPECT_EQ(update({{"id", kId}, {"name", "x"}}),
            error_of("Invalid or missing argument: memory_mb"));
  EXPECT_EQ(update({{"id", kId}, {"name", "x"}, {"memory_mb", -1}}),
            error_of("Invalid or missing argument: memory_mb"));
  EXPECT_EQ(update({{"id", kId}, {"name", "   "}, {"memory_mb", 0}}),
            error_of(state::kNameInvalid));
  EXPECT_EQ(update({{"id", kId}, {"name", "x"}, {"memory_mb", 511}}),
            error_of(state::kMemoryInvalid));
  EXPECT_EQ(update({{"id", "gone"}, {"name", "x"}, {"memory_mb", 0}}),
            error_of(instances::kUpdateInstanceMissing));

  // The name is stored without its outer spaces, and memoryMb is accepted as another spelling of
  // memory_mb. Success is an empty string here, where archive, restore and delete answer null.
  EXPECT_EQ(update({{"id", kId}, {"name", "  Renamed  "}, {"memoryMb", 2048}}), result_of(""));
  EXPECT_EQ(at(instances(), 0, "name"), "Renamed");
  EXPECT_EQ(at(instances(), 0, "memory_mb"), 2048);
  // Zero is valid although 511 is too small, so it is a setting of its own and not the bottom of
  // the range.
  EXPECT_EQ(update({{"id", kId}, {"name", "Renamed"}, {"memory_mb", 0}}), result_of(""));
  EXPECT_EQ(at(instances(), 0, "memory_mb"), 0);

  // Absent keeps the switch; on where it was on already installs nothing.
  EXPECT_EQ(update({{"id", "already"}, {"name", "A"}, {"memory_mb", 0}}), result_of(""));
  // Index 2 is the third seeded record: an update changes a record in place and does not move it.
  EXPECT_EQ(at(instances(), 2, "auto_vantlock_game"), true);
  EXPECT_EQ(
      update({{"id", "already"}, {"name", "A"}, {"memory_mb", 0}, {"auto_vantlock_game", true}}),
      result_of(""));
  // Turned on: the install runs, and its failure is the answer of a success.
  json::value on =
      update({{"id", kOtherId}, {"name", "F"}, {"memory_mb", 0}, {"auto_vantlock_game", true}});
  // Only the start is compared, as the text goes on with the reason of the failure.
  EXPECT_TRUE(text(at(on, "result")).starts_with(instances::kCompanionInstallUnfinished)) << on;
  // The switch stays on although the install failed, so the setting is stored independently of how
  // the install ends.
  EXPECT_EQ(at(instances(), 1, "auto_vantlock_game"), true);
  EXPECT_EQ(
      update({{"id", kOtherId}, {"name", "F"}, {"memory_mb", 0}, {"auto_vantlock_game", false}}),
      result_of(""));
  EXPECT_EQ(at(instances(), 1, "auto_vantlock_game"), false);

  // A change that cannot be written never reaches the list.
  fs::remove(data() / "state.json");
  // A folder with something in it stands where the file belongs. No file can be written or renamed
  // over it, even by root, whom a read-only file would not stop.
  fs::create_directories(data() / "state.json/blocked");
  EXPECT_TRUE(
      at(update({{"id", kId}, {"name", "Unsaved"}, {"memory_mb", 0}}), "error").is_string());
  EXPECT_EQ(at(instances(), 0, "name"), "Renamed");
}

TEST_F(InstanceCommands, ArchiveAndRestoreMoveTheRecordAndKeepTheFiles) {
  seed({managed(kId), managed(kOtherId, "Other")});
  write_file(folder(kId) / "options.txt", "");
  session.start();

  EXPECT_EQ(session.ask("archive_instance", {{"id", "gone"}}), error_of(state::kInstanceNotFound));
  // Archiving takes the record off the list, so the other instance moves from index 1 to 0, while
  // the game folder stays where it is.
  EXPECT_EQ(session.ask("archive_instance", {{"id", kId}}), result_of(nullptr));
  EXPECT_EQ(at(instances(), 0, "id"), kOtherId);
  EXPECT_TRUE(fs::exists(folder(kId) / "options.txt"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data() / "archives"))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with(std::string(kId) + "-"));
  // The archive file is the record exactly as write_instance gives it, with nothing added; the
  // time of archiving shows only in the file name.
  EXPECT_EQ(test_support::read_file(files[0]), state::write_instance(managed(kId)));
  EXPECT_EQ(at(session.ask("snapshot"), "result", "archives", 0, "id"), kId);

  // This instance exists but is on the list, not in the archives, so there is nothing to restore.
  EXPECT_EQ(session.ask("restore_instance", {{"id", kOtherId}}),
            error_of(instances::kArchivedRecordMissing));
  EXPECT_EQ(session.ask("restore_instance", {{"id", kId}}), result_of(nullptr));
  EXPECT_EQ(at(instances(), 1, "id"), kId);  // at the end of the list
  EXPECT_EQ(at(session.ask("snapshot"), "result", "archives"), json::array());
  EXPECT_EQ(session.ask("restore_instance", {{"id", kId}}),
            error_of(instances::kArchivedRecordMissing));

  // Archived again a second later: two files, one archived record.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(session.ask("archive_instance", {{"id", kId}}), result_of(nullptr));
  // The second file also shows that the restore left the first one on disk. The empty archives in
  // the snapshot after that restore therefore did not come from the file being removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "archives"), fs::directory_iterator()),
            2);
  // The snapshot gives one entry for each archived id, however many files that id has.
  EXPECT_EQ(at(session.ask("snapshot"), "result", "archives").as_array().size(), 1u);

  // With the game folder gone the restore is refused, and the list keeps its single entry instead
  // of gaining a record that points nowhere.
  fs::remove_all(folder(kId));
  EXPECT_EQ(session.ask("restore_instance", {{"id", kId}}),
            error_of(instances::kArchivedFolderMissing));
  EXPECT_EQ(instances().as_array().size(), 1u);
}

// Each record below is built to be stopped by one particular check, with everything that check
// does not look at left in order. One core answers all the cases in turn, so a delete that went
// through by mistake would show in the listing of the whole home.
TEST_F(InstanceCommands, RefusedDeletesLeaveEveryFileInPlace) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string bare = "0f8fad5bd9cb469fa16570867728950e";
  const std::string outside_id = "11111111-2222-4333-8444-555555555555";
  const std::string linked_id = "22222222-2222-4333-8444-555555555555";
  const std::string overlapped_id = "33333333-2222-4333-8444-555555555555";
  const std::string odd_id = "44444444-2222-4333-8444-555555555555";
  const std::string special_id = "55555555-2222-4333-8444-555555555555";
  state::Instance imported = managed("imported", "Imported");
  imported.managed = false;
  // Not managed, with a folder that belongs to another launcher; even the right confirmation must
  // not delete it.
  imported.game_dir = (session.home() / "other-launcher").string();
  state::Instance outside = managed(outside_id);
  // The id is valid and the record says managed, but the folder is not the one under
  // data/instances that belongs to this id.
  outside.game_dir = (session.home() / "elsewhere" / outside_id).string();
  state::Instance inner = managed("inner");
  // This instance lives inside another one's folder, so deleting the outer instance would take its
  // files along.
  inner.game_dir = (folder(overlapped_id) / "nested").string();
  seed({managed(kId), managed(upper), managed(bare), imported, outside, managed(linked_id),
        managed(overlapped_id), inner, managed(odd_id), managed(special_id)});
  for (const auto& id :
       {std::string(kId), upper, bare, linked_id, overlapped_id, odd_id, special_id})
    populate(id);
  write_file(session.home() / "other-launcher/options.txt", "");
  fs::create_directories(session.home() / "elsewhere" / outside_id);
  fs::remove_all(folder(linked_id));
  // The folder itself becomes a link. Its path still reads as the record has it, so the
  // confirmation matches and only the link is left as the reason to refuse.
  fs::create_directory_symlink(session.home() / "elsewhere", folder(linked_id));
  // A link deep inside an otherwise proper instance. It is met only when the tree is walked, after
  // the path has been confirmed.
  fs::create_directory_symlink(session.home() / "elsewhere", folder(kId) / "saves/escape");
  // The odd record is the instance's only one, so no other goes before it is met.
  fs::remove(data() / "archives" / (odd_id + "-100.json"));
  fs::remove(data() / "archives" / (odd_id + "-200.json"));
  // A folder that bears the name of an archive record.
  fs::create_directories(data() / "archives" / (odd_id + "-100.json"));
  ASSERT_EQ(::mkfifo((folder(special_id) / "pipe").c_str(), 0600), 0);
  session.start();

  struct Case {
    std::string id, confirmation;
    std::string_view refusal;
  };
  const std::string shown = folder(kId).string();
  // kId is asked for twice. With a slash added it fails on the confirmation, before the link in
  // its saves matters; with the exact path it gets as far as the tree and fails there.
  const Case cases[] = {
      {kId, shown + "/", instances::kDeletePathChanged},
      {"gone", shown, state::kInstanceNotFound},
      {"imported", imported.game_dir, instances::kDeleteNotManaged},
      {upper, folder(upper).string(), instances::kDeleteIdInvalid},
      {bare, folder(bare).string(), instances::kDeleteIdInvalid},
      {outside_id, outside.game_dir, instances::kDeleteOutsideManagedFolder},
      {linked_id, folder(linked_id).string(), base::kNoSymlinks},  // the join's refusal
      {overlapped_id, folder(overlapped_id).string(), instances::kDeleteOverlap},
      {kId, shown, game::versions::kTreeHasSymlink},
      {special_id, folder(special_id).string(), game::versions::kTreeHasSpecialFile},
      {odd_id, folder(odd_id).string(), instances::kDeleteArchiveRecordOdd},
  };
  for (const auto& c : cases) {
    const auto before = listing(session.home());
    EXPECT_EQ(remove(c.id, c.confirmation), error_of(c.refusal)) << c.id;
    EXPECT_EQ(listing(session.home()), before) << c.id;
  }
  EXPECT_EQ(session.ask("delete_instance", {{"id", kId}}),
            error_of("Invalid or missing argument: confirmation_path"));
  // All ten seeded records are still listed after the refusals.
  EXPECT_EQ(instances().as_array().size(), 10u);
}

TEST_F(InstanceCommands, ADeleteRemovesExactlyItsFivePlaces) {
  seed({managed(kId), managed(kOtherId, "Other")});
  populate(kId);
  populate(kOtherId);
  // Another instance's record whose id merely begins with this one stays.
  write_file(data() / "archives" / (std::string(kId) + "x-1.json"), "{}");
  session.start();

  const auto before = listing(session.home());
  EXPECT_EQ(remove(kId, folder(kId).string()), result_of(nullptr));
  // What should remain is worked out from the listing before the delete: everything under the
  // instance's own prefixes is dropped and the rest must match. The hyphen in the archives prefix
  // is what keeps the record ending in x-1.json among the expected files. state.json is left out
  // on both sides, since the delete rewrites it.
  auto expected = before;
  std::erase_if(expected, [&](const auto& entry) {
    const std::string& path = entry.first;
    return path.starts_with("data/instances/" + std::string(kId)) ||
           path.starts_with("data/runtime/" + std::string(kId)) ||
           path.starts_with("data/archives/" + std::string(kId) + "-") || path == "data/state.json";
  });
  auto after = listing(session.home());
  after.erase("data/state.json");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(instances(), json::array{state::instance_value(managed(kOtherId, "Other"))});

  // Without runtime and archives folders at all.
  fs::remove_all(data() / "runtime");
  // Folders that are not there count as nothing to remove, not as a failure.
  fs::remove_all(data() / "archives");
  EXPECT_EQ(remove(kOtherId, folder(kOtherId).string()), result_of(nullptr));
  EXPECT_FALSE(fs::exists(folder(kOtherId)));
  EXPECT_EQ(instances(), json::array());
}

TEST_F(InstanceCommands, AWorldOpenInAnotherGameStopsTheDeleteUntilThatGameEnds) {
  seed({managed(kId)});
  populate(kId);
  session.start();
  {
    test_support::OutsideGame game(folder(kId), "lock saves/World/session.lock\nwait\n");
    // Waiting for this line makes sure the lock is held before the delete is asked for; otherwise
    // the delete could win the race. The block's end closes the other game, and the same request
    // then succeeds.
    ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED saves/World/session.lock");
    const auto before = listing(session.home());
    EXPECT_EQ(remove(kId, folder(kId).string()), error_of(worlds::kSaveInUse));
    EXPECT_EQ(listing(session.home()), before);
  }
  EXPECT_EQ(remove(kId, folder(kId).string()), result_of(nullptr));
  EXPECT_FALSE(fs::exists(folder(kId)));
}

TEST_F(InstanceCommands, AMountPointInsideStopsTheDeleteBeforeAnythingIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  seed({managed(kId)});
  populate(kId);
  // The mount point has to exist before the core starts. In the shell command $0 is this folder
  // and $1 the core to run. The private namespace hides the mounted file system from the test,
  // whose own listing sees only an empty folder here.
  fs::create_directories(folder(kId) / "mods");
  // The core runs in a mount namespace of its own, with a file system on "mods".
  session.start_wrapped("/usr/bin/unshare",
                        {"--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs \"$0\" && echo kept > \"$0/kept\" && exec \"$1\"",
                         (folder(kId) / "mods").string()});
  const auto before = listing(session.home());
  EXPECT_EQ(remove(kId, folder(kId).string()), error_of(game::versions::kTreeHasSpecialFile));
  EXPECT_EQ(listing(session.home()), before);
  EXPECT_TRUE(fs::exists(data() / "archives" / (std::string(kId) + "-100.json")));
}

TEST_F(InstanceCommands, ADeleteThatCouldNotRemoveEverythingFinishesWhenRepeated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the core as another user";
  seed({managed(kId), managed(kOtherId, "Other")});
  populate(kId);
  populate(kOtherId);
  write_file(folder(kId) / "config/locked/setting.txt", "s");
  // The core runs as nobody; one folder of the instance stays root's.
  fs::permissions(session.home(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  // Removing a file needs write permission on its folder. With config/locked back in root's hands
  // the core can delete everything around setting.txt but not that file.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + data().string() + "' && chown 0:0 '" +
                         (folder(kId) / "config/locked").string() + "'")
                            .c_str()),
            0);
  session.start_wrapped("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups"},
                        {{"HOME", session.home().string()}});

  json::value first = remove(kId, folder(kId).string());
  EXPECT_TRUE(text(at(first, "error")).starts_with(instances::kDeleteUnfinished)) << first;
  EXPECT_NE(text(at(first, "error")).find("Permission denied (os error 13)"), std::string::npos);
  // The failed delete has already removed the archive records, and what it could not remove stays.
  // The instance remains on the list, so the same request can be sent again.
  EXPECT_FALSE(fs::exists(data() / "archives" / (std::string(kId) + "-100.json")));
  EXPECT_TRUE(fs::exists(folder(kId) / "config/locked/setting.txt"));
  EXPECT_EQ(instances().as_array().size(), 2u);

  // With the folder handed over, the repeat finishes although part of the instance is already
  // gone.
  ASSERT_EQ(::chown((folder(kId) / "config/locked").c_str(), 65534, 65534), 0);
  EXPECT_EQ(remove(kId, folder(kId).string()), result_of(nullptr));
  EXPECT_FALSE(fs::exists(folder(kId)));
  EXPECT_FALSE(fs::exists(data() / "runtime" / kId));
  EXPECT_EQ(at(instances(), 0, "id"), kOtherId);

  // The list cannot be saved: the files go, the record stays until a repeat.
  ASSERT_EQ(::rename((data() / "state.json").c_str(), (data() / "state.saved").c_str()), 0);
  fs::create_directories(data() / "state.json/blocked");
  json::value unsaved = remove(kOtherId, folder(kOtherId).string());
  EXPECT_TRUE(text(at(unsaved, "error")).starts_with(instances::kDeleteListNotSaved)) << unsaved;
  EXPECT_FALSE(fs::exists(folder(kOtherId)));
  EXPECT_EQ(instances().as_array().size(), 1u);
  fs::remove_all(data() / "state.json");
  // This time the game folder no longer exists at all, and the delete still succeeds and drops the
  // record.
  EXPECT_EQ(remove(kOtherId, folder(kOtherId).string()), result_of(nullptr));
  EXPECT_EQ(instances(), json::array());
}

TEST_F(InstanceCommands, DeletesAndArchivesNeverWaitAndOperationsQueueBehindADelete) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  seed({managed(kId), managed(kOtherId, "Other")});
  populate(kId);
  // Enough files that the delete is still running when the next requests come.
  for (int folder_number = 0; folder_number < 1000; ++folder_number)
    for (int file = 0; file < 10; ++file)
      write_file(folder(kId) / "bulk" / std::to_string(folder_number) / std::to_string(file), "x");
  session.start();

  // Of two deletes at once one runs; an install asked meanwhile waits for it.
  const json::value arguments = {{"id", kId}, {"confirmation_path", folder(kId).string()}};
  // send does not wait for the answer, so all three requests reach the core while the 10,000 files
  // are still being deleted.
  const int first = session.send("delete_instance", arguments);
  const int second = session.send("delete_instance", arguments);
  const int install = session.send("install_instance",
                                   {{"name", "New"}, {"version", "9.9.9"}, {"loader", "vanilla"}});
  // Which of the two deletes wins is not fixed, so the answers are compared as a set without
  // order: one success and one busy.
  std::multiset<std::string> outcomes;
  std::size_t answered = 0;
  for (int id : {first, second}) {
    outcomes.insert(json::compact(test_support::outcome(session.response(id))));
    // Keeps the place of the later of the two answers in the core's output, for comparison with
    // the install's first progress event.
    answered = std::max(answered, session.position_of_response(id));
  }
  EXPECT_EQ(outcomes,
            (std::multiset<std::string>{json::compact(result_of(nullptr)),
                                        json::compact(error_of(instances::kDeleteBusy))}));
  EXPECT_TRUE(at(session.response(install), "result").is_string());
  json::value progress = session.event("job-progress");
  EXPECT_GT(session.position_of_last_event(), answered);  // its work began after the delete
  // Reads on until this install is done, so that it no longer holds the operation lock when the
  // next part begins.
  while (progress.is_object() && at(progress, "payload", "done") != true)
    progress = session.event("job-progress");
  EXPECT_FALSE(fs::exists(folder(kId)));

  // While an install holds the operation lock, archive and delete refuse at once.
  test_support::FakeRoute stalled;
  stalled.stall_head = true;
  stalled.stall_time = 20s;
  fake.route("", "/mc/game/version_manifest_v2.json", stalled);
  // The first install may have asked for the manifest already; from an empty log, the count below
  // can only come from the slow one.
  fake.clear_log();
  EXPECT_TRUE(at(session.ask("install_instance",
                             {{"name", "Slow"}, {"version", "1.20.1"}, {"loader", "vanilla"}}),
                 "result")
                  .is_string());
  // Waits up to 500 times 10 ms, or five seconds, for the request to arrive. From then on the
  // install is stuck in it and holds the lock.
  for (int i = 0; i < 500 && fake.count("", "/mc/game/version_manifest_v2.json") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  populate(kOtherId);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.ask("archive_instance", {{"id", kOtherId}}), error_of(instances::kArchiveBusy));
  EXPECT_EQ(remove(kOtherId, folder(kOtherId).string()), error_of(instances::kDeleteBusy));
  // The manifest is held back for 20 seconds, so answers within five cannot have waited for the
  // install.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(fs::exists(folder(kOtherId) / "options.txt"));
}

// Adds a foreign game folder to the fixture and starts the core with an empty list. The tests
// compare listings of that folder, as scanning and importing must leave it unchanged.
class ImportCommands : public InstanceCommands {
 protected:
  void SetUp() override {
    seed({});
    // A .minecraft of another launcher: the release and two loaders built on it.
    auto release = test_support::make_release({.version = "1.20.1", .assets = 2, .libraries = 2});
    // Needed only to make the files of the two loaders. It is gone once SetUp returns, as the
    // imports work on the local folder.
    test_support::HttpsFake fake{test_support::service_hosts()};
    auto fabric = test_support::serve_fabric(fake, release);
    auto quilt = test_support::serve_quilt(fake, release);
    for (const auto& files : {release.installed, fabric.files, quilt.files})
      for (const auto& [path, body] : files) write_file(game / path, body);
    fabric_id = fabric.version_id;
    quilt_id = quilt.version_id;
    // The four folders made by hand fix which versions count: a jar without JSON does not, nor do
    // two JSON files of which neither bears the folder's name, but a single JSON under another
    // name does.
    write_file(game / "versions/no-json/no-json.jar", "");
    const std::string version = test_support::read_file(game / "versions/1.20.1/1.20.1.json");
    write_file(game / "versions/two-json/a.json", version);
    write_file(game / "versions/two-json/b.json", version);
    write_file(game / "versions/guessed/only.json", version);
    fs::create_directory_symlink(game, session.home() / "link-to-game");
    session.start();
  }
  fs::path game = session.home() / "other" / ".minecraft";
  std::string fabric_id, quilt_id;
};

TEST_F(ImportCommands, ScanListsTheVersionsWithAVersionFile) {
  const auto before = listing(game);
  json::value scanned =
      session.ask("scan_import", {{"path", (session.home() / "link-to-game").string()}});
  EXPECT_EQ(at(scanned, "result", "path"), json::value(fs::canonical(game).string()));
  std::vector<std::string> expected = {"1.20.1", "guessed", fabric_id, quilt_id};
  std::sort(expected.begin(), expected.end());
  json::array listed;
  for (const auto& id : expected) listed.emplace_back(id);
  EXPECT_EQ(at(scanned, "result", "versions"), listed);

  EXPECT_EQ(session.ask("scan_import", {{"path", (session.home() / "missing").string()}}),
            error_of(instances::kImportFolderUnreadable));
  // The folder can be read but has no versions folder inside, which is a different answer from a
  // path that does not exist.
  EXPECT_EQ(session.ask("scan_import", {{"path", (game / "versions").string()}}),
            error_of(instances::kImportNoVersions));
  EXPECT_EQ(session.ask("scan_import", json::object()),
            error_of("Invalid or missing argument: path"));
  EXPECT_EQ(listing(game), before);
}

TEST_F(ImportCommands, ScanReadsAtMostAThousandEntries) {
  // One more than the limit. Which entry is left out depends on the order the directory gives, so
  // only the count and the sorting are checked.
  for (int i = 0; i < 1001; ++i) {
    const std::string id = "v" + std::to_string(i);
    write_file(game / "many/versions" / id / (id + ".json"), R"({"mainClass":"M"})");
  }
  json::value scanned = session.ask("scan_import", {{"path", (game / "many").string()}});
  const json::array& versions = at(scanned, "result", "versions").as_array();
  EXPECT_EQ(versions.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    return a.as_string() < b.as_string();
  }));
}

TEST_F(ImportCommands, ImportRegistersTheVersionOnceAndAnswersTheWholeRecord) {
  const auto before = listing(game);
  const std::string canonical = fs::canonical(game).string();
  json::value imported =
      session.ask("import_instance", {{"path", (session.home() / "link-to-game").string()},
                                      {"version", fabric_id},
                                      {"name", " Fabric "}});
  const json::value& record = at(imported, "result");
  // An import keeps the spaces around the name, where an update strips them.
  EXPECT_EQ(at(record, "name"), " Fabric ");
  EXPECT_EQ(at(record, "version"), json::value(fabric_id));
  EXPECT_EQ(at(record, "loader"), "Fabric");
  EXPECT_EQ(at(record, "game_dir"), json::value(canonical));
  EXPECT_EQ(at(record, "managed"), false);
  EXPECT_EQ(at(record, "auto_vantlock_game"), false);
  EXPECT_EQ(at(record, "memory_mb"), 4096);
  EXPECT_EQ(at(record, "last_played"), nullptr);
  EXPECT_TRUE(instances::canonical_uuid(text(at(record, "id"))));
  EXPECT_EQ(at(instances(), 0), record);

  // The first import came through the link and this one uses the real path, yet both lead to the
  // same canonical folder. Folder and version decide what is a duplicate; the new name does not
  // help.
  EXPECT_EQ(session.ask("import_instance",
                        {{"path", canonical}, {"version", fabric_id}, {"name", "Again"}}),
            error_of(instances::kImportAlreadyListed));
  EXPECT_EQ(at(session.ask("import_instance",
                           {{"path", canonical}, {"version", quilt_id}, {"name", "Q"}}),
               "result", "loader"),
            "Quilt");
  EXPECT_EQ(at(session.ask("import_instance",
                           {{"path", canonical}, {"version", "1.20.1"}, {"name", "V"}}),
               "result", "loader"),
            "原版");
  // This version has just been imported, but the answer is about the name, so the name is checked
  // before the duplicate.
  EXPECT_EQ(
      session.ask("import_instance", {{"path", canonical}, {"version", "1.20.1"}, {"name", ""}}),
      error_of(state::kNameInvalid));
  EXPECT_TRUE(at(session.ask("import_instance",
                             {{"path", canonical}, {"version", "no-json"}, {"name", "N"}}),
                 "error")
                  .is_string());
  // The system's own error text comes through here, while a scan of the same path answers with a
  // message of its own.
  EXPECT_EQ(session.ask("import_instance", {{"path", (session.home() / "missing").string()},
                                            {"version", "1.20.1"},
                                            {"name", "M"}}),
            error_of("No such file or directory (os error 2)"));
  EXPECT_EQ(instances().as_array().size(), 3u);
  EXPECT_EQ(listing(game), before);  // nothing in the other launcher's folder changed
}

TEST_F(ImportCommands, ConcurrentImportsOfOneVersionListItOnce) {
  std::vector<int> ids;
  // All six are sent before any answer is read, so they can overlap in the core. The check for a
  // duplicate and the adding of the record must act as one step, or two of them could both find
  // the list empty.
  for (int i = 0; i < 6; ++i)
    ids.push_back(session.send("import_instance",
                               {{"path", game.string()}, {"version", "guessed"}, {"name", "G"}}));
  int imported = 0;
  for (int id : ids) {
    json::value answer = test_support::outcome(session.response(id));
    if (json::member(answer, "result"))
      ++imported;
    else
      EXPECT_EQ(answer, error_of(instances::kImportAlreadyListed));
  }
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(instances().as_array().size(), 1u);
}

}  // namespace

}  // namespace rpc
