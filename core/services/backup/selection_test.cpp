/*
 * Tests the choice of worlds and files on real folders in a temporary directory. BackupWorlds sets
 * up an application state with two instances and builds worlds whose level.dat is good or broken
 * in one particular way, for world_path and backup_worlds. BackupFiles treats the temporary
 * directory itself as the world and calls checked_files on it directly, so no valid level.dat is
 * needed there. The limits are tested on both sides: the largest accepted value first, then one
 * step more.
 */
#include "core/services/backup/selection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "tests/support/temp_dir.h"

namespace services::backup {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string gzip(std::string_view bytes) {
  return worlds::compress(bytes, worlds::Compression::gzip, 6);
}

// A compound root with an empty name and nothing in it.
const std::string kLevel = gzip(std::string("\x0a\x00\x00\x00", 4));

TEST(BackupSelection, AllowedKinds) {
  // Extensions match in either case but icon.png must match exactly and lie at the root. In ".dat"
  // the only dot leads the name, so there is no extension, and in "a.dat/b" the dot belongs to the
  // folder.
  struct Case {
    std::string_view path;
    bool allowed;
  } cases[] = {
      {"region/r.0.0.MCA", true}, {"level.dat_old", true}, {"level.dat", true},
      {"region/r.0.0.mcr", true}, {"stats/a.json", true},  {"s.nbt", true},
      {"f/x.mcfunction", true},   {"pack.mcmeta", true},   {"icon.png", true},
      {"session.lock", false},    {"icon.PNG", false},     {"screenshots/a.png", false},
      {"data/icon.png", false},   {".dat", false},         {"data/.dat", false},
      {"name.", false},           {"noextension", false},  {"a.dat/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.path), c.allowed) << c.path;
}

class BackupWorlds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = state::AppState::create(temp_ / "data");
    ASSERT_TRUE(made) << made.error();
    state_ = *made;
    // The second instance's game folder is never created, so each listing also shows that a
    // missing saves folder is passed over.
    ASSERT_TRUE(state_->update_db_blocking([&](state::Database& db) {
      db.instances = {
          {.id = kId, .name = "Main", .game_dir = game().string(), .managed = true},
          {.id = "missing-saves", .name = "Empty", .game_dir = (temp_ / "nothing").string()}};
    }));
    fs::create_directories(saves());
  }
  fs::path game() const { return temp_ / "game"; }
  fs::path saves() const { return game() / "saves"; }
  // The default level.dat is valid; a test passes other bytes to make one check fail while the
  // folder stays normal.
  fs::path world(std::string_view name, std::string_view level = kLevel) {
    fs::create_directories(saves() / name);
    write_file(saves() / name / "level.dat", level);
    return saves() / name;
  }

  // Declared before state_, so the fixture lets go of the state before the directory under it is
  // removed.
  test_support::TempDir temp_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(BackupWorlds, WorldPathChecksNameFolderAndLevelDat) {
  world("Good");
  // The same bytes as the good level but not compressed, so the gzip check is what fails.
  world("Plain", std::string("\x0a\x00\x00\x00", 4));
  // Valid gzip whose first byte is 9, a list tag, which gets past the gzip check and fails on the
  // root type.
  world("List", gzip(std::string("\x09\x00\x00", 3)));
  // Valid gzip with nothing in it: there is no first byte to read, and that is reported as not
  // being gzip.
  world("Empty", gzip(""));
  fs::create_directories(saves() / "NoLevel");
  world("Linked");
  fs::remove(saves() / "Linked" / "level.dat");
  // The target is a good level.dat, so following the link would let this world pass; it must be
  // refused as not regular.
  fs::create_symlink(saves() / "Good" / "level.dat", saves() / "Linked" / "level.dat");
  // Here the folder is the link, and the path check refuses it before level.dat is looked at.
  fs::create_directory_symlink(saves() / "Good", saves() / "FolderLink");
  struct Case {
    std::string instance, world;
    std::optional<std::string_view> failure;
  } cases[] = {
      {kId, "Good", std::nullopt},          {"nope", "Good", state::kInstanceNotFound},
      {kId, "", kWorldNameInvalid},         {kId, ".", kWorldNameInvalid},
      {kId, "..", kWorldNameInvalid},       {kId, "a/b", kWorldNameInvalid},
      {kId, "a\\b", kWorldNameInvalid},     {kId, "Plain", kLevelDatNotGzip},
      {kId, "List", kLevelDatNoCompound},   {kId, "Empty", kLevelDatNotGzip},
      {kId, "NoLevel", kNoLevelDat},        {kId, "Absent", kNoLevelDat},
      {kId, "Linked", kLevelDatNotRegular}, {kId, "FolderLink", "自动化不允许跟随符号链接。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    auto path = world_path(*state_, c.instance, c.world);
    if (c.failure) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), *c.failure);
    } else {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, saves() / "Good");
    }
  }
}

TEST_F(BackupWorlds, ListsAtMostFiveHundredWorldsPerInstanceAndPassesOverTheRest) {
  // With the broken folder there are 601 entries, of which 500 are examined. Directory order is
  // unspecified, so the broken one may or may not be among them, giving 499 or 500 rows.
  for (int i = 0; i < 600; ++i) world("w" + std::to_string(i));
  fs::create_directories(saves() / "broken");
  auto listed = backup_worlds(*state_);
  ASSERT_TRUE(listed) << listed.error();
  const json::array& rows = listed->as_array();
  EXPECT_LE(rows.size(), 500u);
  EXPECT_GE(rows.size(), 499u);  // the broken one may be among the first 500
  for (const json::value& row : rows) EXPECT_EQ(row.at("instance_id").as_string(), kId);
}

TEST_F(BackupWorlds, ListsEveryInstancesWorldsInStateOrder) {
  world("Alpha");
  auto listed = backup_worlds(*state_);
  ASSERT_TRUE(listed) << listed.error();
  // A single row is expected, since the other instance has no saves folder. The exact text also
  // fixes the member names and their order.
  EXPECT_EQ(json::compact(*listed),
            std::string(R"([{"instance":"Main","instance_id":")") + kId + R"(","world":"Alpha"}])");
}

class BackupFiles : public ::testing::Test {
 protected:
  fs::path file(std::string_view relative, std::string_view bytes = "x") {
    const fs::path path = temp_ / relative;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  // Returns the relative paths for comparison and checks on the way that each absolute path is the
  // same file under the world folder.
  std::vector<std::string> listed(const CheckedFiles& files) {
    std::vector<std::string> out;
    for (const CheckedFile& f : files.files) {
      EXPECT_EQ(f.absolute, temp_ / f.relative);
      out.push_back(f.relative);
    }
    return out;
  }
  test_support::TempDir temp_;
};

TEST_F(BackupFiles, ListsAllowedFilesInByteOrderAndCountsLinksAndOthers) {
  file("level.dat");
  file("data/b.dat");
  file("data/a.dat");
  file("DIM-1/region/r.0.0.mca");
  file("session.lock");
  file("icon.png");
  fs::create_symlink(temp_ / "level.dat", temp_ / "link.dat");
  // The name has an allowed extension, so it is the file type that keeps the pipe out.
  ASSERT_EQ(::mkfifo((temp_ / "pipe.dat").c_str(), 0600), 0);
  auto files = checked_files(temp_.path());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(listed(*files), (std::vector<std::string>{"DIM-1/region/r.0.0.mca", "data/a.dat",
                                                      "data/b.dat", "icon.png", "level.dat"}));
  // The two are session.lock and the link; the pipe is in neither the list nor the count.
  EXPECT_EQ(files->skipped, 2u);
}

TEST_F(BackupFiles, DepthLimit) {
  fs::path deep = temp_.path();
  // The temporary directory is depth 0, so the twentieth "d" is at depth 20, the deepest folder
  // the walk still enters.
  for (int i = 0; i < 20; ++i) deep /= "d";
  file((deep / "x.dat").lexically_relative(temp_.path()).string());
  auto twenty = checked_files(temp_.path());
  ASSERT_TRUE(twenty) << twenty.error();
  EXPECT_EQ(twenty->files.size(), 1u);
  // An empty folder one level deeper is enough to fail, because the depth is checked on entry and
  // not when a file is found.
  fs::create_directories(deep / "d");
  auto deeper = checked_files(temp_.path());
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), kTooDeep);
}

TEST_F(BackupFiles, CountLimitCountsOnlyAllowedFiles) {
  // Spreads the files over 20 folders of 1,000 each, so the count has to add up across folders to
  // reach the limit.
  for (int i = 0; i < 20'000; ++i)
    file("d" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".dat");
  // These must raise skipped to 50 without using any of the 20,000 places.
  for (int i = 0; i < 50; ++i) file("other/" + std::to_string(i) + ".txt");
  auto exact = checked_files(temp_.path());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->files.size(), 20'000u);
  EXPECT_EQ(exact->skipped, 50u);
  // The 20,001st allowed file; wherever the walk meets it, one file too many is left at the end.
  file("one-more.mca");
  auto over = checked_files(temp_.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kTooManyFiles);
}

TEST_F(BackupFiles, SizeLimitAndHardLinks) {
  const fs::path big = file("region/r.0.0.mca", "");
  // Sets the size without writing the data, which on most file systems takes up hardly any disk
  // space. A file of exactly the limit passes.
  fs::resize_file(big, kMaxFileBytes);
  ASSERT_TRUE(checked_files(temp_.path()));
  fs::resize_file(big, kMaxFileBytes + 1);
  auto over = checked_files(temp_.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::string(kFileTooLargePrefix) + "region/r.0.0.mca");
  // Removed so that the walk below can't stop at the size error before it reaches the hard link.
  fs::remove(big);

  // Both names now have a link count of 2, so the result is the same whichever one the walk reads
  // first.
  fs::create_hard_link(file("a.dat"), temp_ / "b.dat");
  auto linked = checked_files(temp_.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kHardLink);
}

}  // namespace
}  // namespace services::backup
