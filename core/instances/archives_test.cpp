/*
 * Runs archiving and restoring against a real AppState in a temporary directory. Archive files are
 * mostly written straight to disk, so the reader can be given names and contents that archive_core
 * would not produce. The tests cover the reader's filters and limits, a failing save, refusals
 * that must leave no file behind, and restores racing each other.
 */
#include "core/instances/archives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/state/app_state.h"
#include "tests/support/temp_dir.h"

namespace instances {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

class ArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(data);
    ASSERT_TRUE(created) << created.error();
    state = std::move(*created);
  }
  // Also creates the game folder, which restore_core requires before it lists a record again.
  state::Instance record(std::string id, std::string name) {
    fs::create_directories(home / "games" / id);
    return {.id = id,
            .name = std::move(name),
            .version = "1.20.1",
            .loader = "原版",
            .game_dir = (home / "games" / id).string(),
            .memory_mb = 0,
            .created_at = 1};
  }
  void archive_file(const std::string& file, const state::Instance& instance) {
    write_file(data / "archives" / file, state::write_instance(instance));
  }
  std::vector<std::string> archived_ids() {
    std::vector<std::string> ids;
    for (const auto& instance : instances::archived(*state)) ids.push_back(instance.id);
    return ids;
  }

  // Declared first because data is built from it, and destroyed last, after the state that uses
  // the directory.
  test_support::TempDir home;
  fs::path data = home / "data";
  std::shared_ptr<state::AppState> state;
};

TEST_F(ArchivesTest, TheReaderKeepsOneRecordPerIdWithinItsLimits) {
  EXPECT_TRUE(archived_ids().empty());  // no archives folder at all

  archive_file("b-1.json", record("b", "Beta"));
  archive_file("a-1.json", record("a", "Alpha"));
  auto later = record("a", "Alpha again");
  // A second file for id "a"; whichever of the two is read last, the id may appear only once.
  archive_file("a-2.json", later);
  // Its id is put in the list just below, so the reader must leave it out.
  archive_file("listed-1.json", record("listed", "Listed"));
  ASSERT_TRUE(state->update_db_blocking(
      [&](state::Database& db) { db.instances.push_back(record("listed", "L")); }));
  // Names do not matter, content does.
  archive_file("anything.txt", record("c", "Gamma"));
  write_file(data / "archives/not-a-record.json", R"({"id":"d"})");
  // A second JSON value after the record disqualifies the file, while the trailing whitespace in
  // the next one is accepted.
  write_file(data / "archives/two.json", state::write_instance(record("e", "E")) + "\n{}");
  write_file(data / "archives/trailing.json", state::write_instance(record("f", "Zeta")) + " \n\t");
  std::string padded = state::write_instance(record("big", "Big"));
  // Pads with spaces to 16385 bytes, one over the limit.
  padded.append(instances::kMaxArchiveRecordBytes + 1 - padded.size(), ' ');
  write_file(data / "archives/big.json", padded);
  // Now exactly 16384 bytes, the largest size accepted. The swapped id has the same length, so the
  // size stays at the limit.
  padded.pop_back();
  write_file(data / "archives/fits.json", padded.replace(padded.find("\"big\""), 5, "\"fit\""));
  // Opening a pipe for reading can block until a writer appears, so this also checks that the
  // reader does not hang on one.
  ASSERT_EQ(::mkfifo((data / "archives/fifo.json").c_str(), 0600), 0);
  fs::create_directories(data / "archives/folder.json");

  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (const auto& instance : instances::archived(*state)) {
    ids.push_back(instance.id);
    names.push_back(instance.name);
  }
  EXPECT_EQ(names.size(), 5u);
  // Checks order by comparing neighbours, since the name kept for "a" depends on the order the
  // directory is read in.
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LE(names[i - 1], names[i]);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"a", "b", "c", "f", "fit"}));
  EXPECT_EQ(ids.size(), 5u);  // "a" once
}

TEST_F(ArchivesTest, AtMostAThousandEntriesAreRead) {
  // The ids are all different, so only the entry limit can bring 1005 files down to 1000. Which
  // five are left out depends on directory order, hence only the count is checked.
  for (int i = 0; i < 1005; ++i) {
    const std::string id = "i" + std::to_string(i);
    archive_file(id + "-1.json", record(id, id));
  }
  EXPECT_EQ(instances::archived(*state).size(), instances::kMaxArchiveEntries);
}

TEST_F(ArchivesTest, AnArchiveThatCannotSaveLeavesTheInstanceListed) {
  auto listed = record("0f8fad5b-d9cb-469f-a165-70867728950e", "Main");
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.instances.push_back(listed); }));
  fs::remove(data / "state.json");
  fs::create_directories(data / "state.json/blocked");  // cannot be replaced now

  // A directory that is not empty now sits where the state file belongs, so saving the shortened
  // list fails and the list in memory must keep its entry.
  EXPECT_FALSE(instances::archive_core(*state, listed.id));
  EXPECT_EQ(state->database.lock().value()->instances.size(), 1u);
}

TEST_F(ArchivesTest, ArchivingRefusesAtOnceWhileAnotherOperationRuns) {
  auto listed = record("x", "X");
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.instances.push_back(listed); }));
  {
    // Scoped so that the lock is free again for the "../up" case below, which would otherwise fail
    // as busy and never reach the path check.
    base::AsyncMutex::Guard held = state->operation_lock().try_lock();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(instances::archive_core(*state, "x").error(), instances::kArchiveBusy);
  }
  // The lock is tried before any write, so not even the folder exists.
  EXPECT_FALSE(fs::exists(data / "archives"));
  // An id that could name another place is refused by the join, not written there.
  ASSERT_TRUE(state->update_db_blocking(
      [&](state::Database& db) { db.instances.push_back(record("../up", "U")); }));
  EXPECT_FALSE(instances::archive_core(*state, "../up"));
  EXPECT_FALSE(fs::exists(data / "up-0.json"));
  EXPECT_FALSE(fs::exists(data / "archives"));
}

TEST_F(ArchivesTest, ConcurrentRestoresListTheRecordOnce) {
  auto archived = record("r", "Restored");
  archive_file("r-1.json", archived);
  std::vector<std::thread> restores;
  // Atomic because the threads increment it at the same time.
  std::atomic<int> restored{0};
  for (int i = 0; i < 8; ++i)
    restores.emplace_back([&] {
      // Several threads may find the record before one has listed it; the second look under the
      // database lock lets one succeed and turns the other seven away.
      if (instances::restore_core(*state, "r")) ++restored;
    });
  for (auto& thread : restores) thread.join();
  EXPECT_EQ(restored.load(), 1);
  EXPECT_EQ(state->database.lock().value()->instances, std::vector<state::Instance>{archived});
  // The archive file is still there, but the id is now listed, so archived no longer offers it.
  EXPECT_EQ(instances::restore_core(*state, "r").error(), instances::kArchivedRecordMissing);
}

}  // namespace

}  // namespace instances
