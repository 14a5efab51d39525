// The world trash: records listed from bounded info.json reads, and entries
// restored only into a listed instance's game folder.

#include "core/worlds/world_trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"
#include "core/worlds/world_moves.h"
#include "tests/support/json_values.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::parse_json;
using test_support::read_file;
using test_support::write_file;

namespace {

// Hyphenated, so the tests can add braces or a URN prefix to get the other forms.
constexpr std::string_view kEntry = "6f1c2a4e-3b5d-4c7e-9f10-112233445566";

// The trash folder is not made up front: a test that writes no entry runs without one.
class Trash : public test_support::OneInstanceState {
 protected:
  fs::path trash = dir / "data" / "trash";

  // A trash entry whose data is a small save that came from `original`.
  void trashed(std::string_view id, const std::string& original) {
    write_file(trash / id / "info.json", json::compact(json::object{{"original", original}}));
    write_file(trash / id / "data" / "level.dat", "level");
  }
  // On failure this records a test failure and returns null, so the caller's comparison fails too
  // instead of reading a missing value.
  json::value listed() {
    auto result = test_support::run_task(list_trash(*state));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json::value();
  }
  Result<void> restore(std::string id) {
    return test_support::run_task(restore_trash(*state, std::move(id)));
  }
};

// One entry for each way a record can be good or be skipped; just a and b may appear in the list.
TEST_F(Trash, OnlyReadableObjectRecordsAreListedWithTheirFolderAsId) {
  EXPECT_EQ(listed(), json::array());
  // The stored id "old" must give way to the folder's name.
  write_file(trash / "a" / "info.json", R"({"original":"/x","id":"old","n":1})");
  write_file(trash / "b" / "info.json", "null");
  write_file(trash / "c" / "info.json", "[1]");
  write_file(trash / "d" / "info.json", "{broken");
  fs::create_directories(trash / "e");  // no info.json
  // The padding alone fills the limit, and the 10 characters around it push the file over.
  write_file(trash / "f" / "info.json",
             "{\"pad\":\"" + std::string(kMaxTrashInfoBytes, 'x') + "\"}");
  // Entry g is a real folder whose info.json is a link; entry h below is itself a link to a good
  // entry. Both must be skipped, though each leads to readable JSON.
  write_file(dir / "outside.json", R"({"original":"/y"})");
  fs::create_directories(trash / "g");
  fs::create_symlink(dir / "outside.json", trash / "g" / "info.json");
  fs::create_directory_symlink(trash / "a", trash / "h");
  write_file(trash / "file", "{}");

  const json::value list = listed();
  // Directory order is not fixed, so the records are compared as a set. Their expected text has
  // the keys in alphabetical order, not as written above.
  std::set<std::string> records;
  for (const auto& record : list.as_array()) records.insert(json::compact(record));
  EXPECT_EQ(records,
            (std::set<std::string>{R"({"id":"a","n":1,"original":"/x"})", R"({"id":"b"})"}));
}

// All 1500 records are good, so only the limit can bring the result down to 1000.
TEST_F(Trash, AtMostAThousandEntriesAreRead) {
  for (int i = 0; i < 1500; ++i) write_file(trash / std::to_string(i) / "info.json", "{}");
  EXPECT_EQ(listed().as_array().size(), kMaxTrashEntries);
}

TEST_F(Trash, AnEntryGoesBackIntoItsGameFolderAndLeavesTheTrash) {
  const fs::path original = game_dir / "saves" / "Old";
  trashed(kEntry, original.string());
  ASSERT_TRUE(restore(std::string(kEntry)));
  EXPECT_EQ(read_file(original / "level.dat"), "level");
  EXPECT_FALSE(fs::exists(trash / kEntry));

  // The braced form names its folder as written; missing folders below the
  // game folder are made.
  const std::string braced = "{" + std::string(kEntry) + "}";
  trashed(braced, (game_dir / "saves" / "new" / "deeper" / "Old").string());
  ASSERT_TRUE(restore(braced));
  EXPECT_TRUE(fs::exists(game_dir / "saves" / "new" / "deeper" / "Old" / "level.dat"));
  // The lock must be free again once the restores are over.
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(Trash, BadIdsAndOriginalsAreRefusedAndTheEntryStays) {
  EXPECT_EQ(restore("not-a-uuid").error(), kBadTrashId);
  EXPECT_EQ(restore("../" + std::string(kEntry)).error(), kBadTrashId);
  // This id has a valid shape, so the error comes from the path check. Asking safe_relative for
  // the expected text keeps its wording out of this test.
  EXPECT_EQ(restore("urn:uuid:" + std::string(kEntry)).error(),
            base::safe_relative(dir / "data", "trash/urn:uuid:x").error());
  // The refused ids must not have created the trash folder as a side effect.
  EXPECT_FALSE(fs::exists(trash));

  write_file(game_dir / "saves" / "Taken" / "level.dat", "mine");
  fs::create_directories(dir / "elsewhere");
  // By its text, linked/Old lies inside the game folder, but the link leads out of it.
  fs::create_directory_symlink(dir / "elsewhere", game_dir / "linked");
  const struct {
    std::string original;
    std::string_view error;
  } cases[] = {
      {(game_dir / "saves" / "Taken").string(), kOriginalTaken},
      {"saves/Old", kBadOriginal},  // relative
      {(game_dir / "saves" / ".." / ".." / "Old").string(), kBadOriginal},
      {(game_dir / "saves" / "." / "Old").string(), kBadOriginal},
      {(dir / "elsewhere" / "Old").string(), kBadOriginal},  // in no game folder
      {game_dir.string(), kBadOriginal},                     // the game folder itself
      {(game_dir / "linked" / "Old").string(), kBadOriginal},
      {"/", kBadOriginal},
  };
  // Each case rewrites the record of the same entry, and the data must still be there after the
  // refusal.
  for (const auto& c : cases) {
    trashed(kEntry, c.original);
    EXPECT_EQ(restore(std::string(kEntry)).error(), c.error) << c.original;
    EXPECT_EQ(read_file(trash / kEntry / "data" / "level.dat"), "level") << c.original;
  }
  // Neither the taken save nor the folder behind the link may have been touched by the refused
  // restores.
  EXPECT_EQ(read_file(game_dir / "saves" / "Taken" / "level.dat"), "mine");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // A value that is no string, a root that is no object and a file over the size limit all report
  // a missing restore path.
  const struct {
    std::string info;
    std::string_view error;
  } records[] = {
      {R"({"original":5})", kNoRestorePath},
      {R"(["/x"])", kNoRestorePath},
      {"{\"original\":\"/" + std::string(kMaxTrashInfoBytes, 'x') + "\"}", kNoRestorePath},
  };
  for (const auto& r : records) {
    write_file(trash / kEntry / "info.json", r.info);
    EXPECT_EQ(restore(std::string(kEntry)).error(), r.error) << r.info;
  }
  // Malformed JSON is the one record failure that reports the parser's message.
  write_file(trash / kEntry / "info.json", "{broken");
  EXPECT_EQ(restore(std::string(kEntry)).error(), base::parse_tolerant("{broken").error());
  EXPECT_TRUE(fs::exists(trash / kEntry / "data" / "level.dat"));
}

TEST(TrashIds, TheFourUuidFormsPass) {
  for (std::string_view id :
       {"6f1c2a4e-3b5d-4c7e-9f10-112233445566", "6F1C2A4E3B5D4C7E9F10112233445566",
        "{6f1c2a4e-3b5d-4c7e-9f10-112233445566}", "urn:uuid:6f1c2a4e-3b5d-4c7e-9f10-112233445566"})
    EXPECT_TRUE(uuid_text(id)) << id;
  // In turn: empty, one digit short, a "g" among 32 characters, a brace left open, and an
  // underscore where the first dash belongs.
  for (std::string_view id :
       {"", "6f1c2a4e-3b5d-4c7e-9f10-11223344556", "6f1c2a4e3b5d4c7e9f1011223344556g",
        "{6f1c2a4e-3b5d-4c7e-9f10-112233445566", "6f1c2a4e_3b5d-4c7e-9f10-112233445566"})
    EXPECT_FALSE(uuid_text(id)) << id;
}

}  // namespace

}  // namespace worlds
