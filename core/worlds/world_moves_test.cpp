// Moving saves and trashed entries: renames on one file system, checked
// copies across two (the system's temporary folder and /dev/shm).

#include "core/worlds/world_moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/state/app_state.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "tests/support/fake_game.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// A folder on another file system than the temporary folder, when there is one.
std::optional<test_support::TempDir> other_volume() {
  struct stat here {
  }, there{};
  // Differing device numbers mean different file systems. A missing /dev/shm also gives nullopt,
  // and the tests that need a second file system then skip.
  if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev)
    return std::nullopt;
  return std::make_optional<test_support::TempDir>(fs::path("/dev/shm"));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so names are sorted before they are compared. Hidden names are
  // listed too, which is how a leftover temporary copy would show.
  std::sort(names.begin(), names.end());
  return names;
}

class MoveWorld : public test_support::OneInstanceState {
 protected:
  // Builds a save with nested files and an empty folder; the empty one would be lost by a copy
  // that only looked at files.
  void SetUp() override {
    OneInstanceState::SetUp();
    write_file(save / "level.dat", "level");
    write_file(save / "region" / "r.0.0.mca", std::string(100'000, 'r'));
    write_file(save / "data" / "deep" / "a.dat", "a");
    fs::create_directories(save / "empty");
    fs::create_directories(out);
  }
  // Goes through move_world, so each call takes and must release the operation lock.
  Result<std::string> move(const fs::path& destination, std::string name = "World") {
    return test_support::run_task(move_world(*state, "inst", name, destination.string()));
  }
  // Holds for a rename and for a copy alike: the source is gone, and content and folder shape are
  // the same.
  void expect_moved(const fs::path& target) {
    EXPECT_FALSE(fs::exists(save));
    EXPECT_EQ(read_file(target / "level.dat"), "level");
    EXPECT_EQ(read_file(target / "region" / "r.0.0.mca"), std::string(100'000, 'r'));
    EXPECT_EQ(read_file(target / "data" / "deep" / "a.dat"), "a");
    EXPECT_TRUE(fs::is_directory(target / "empty"));
  }
  fs::path save = game_dir / "saves" / "World";
  fs::path out = dir / "out";
};

TEST_F(MoveWorld, OnOneFileSystemASaveIsRenamedLinksAndAll) {
  // A copy refuses links, so a move that succeeds with one inside must have been a rename.
  fs::create_symlink("level.dat", save / "link");
  auto moved = move(out);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (out / "World").string());
  expect_moved(out / "World");
  EXPECT_TRUE(fs::is_symlink(out / "World" / "link"));
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(MoveWorld, TargetsInsideTheSaveOrAlreadyTakenAreRefused) {
  fs::create_symlink(dir / "nowhere", out / "Taken");
  // Taken exists as a save too, so its lookup succeeds and the refusal comes from the name at the
  // target.
  write_file(save.parent_path() / "Taken" / "level.dat", "t");
  // Moving into the folder that already holds the save makes source and target the same path,
  // which counts as taken. The save's own folder counts as inside itself, and .. is refused as a
  // name.
  const struct {
    fs::path destination;
    std::string name;
    std::string_view error;
  } cases[] = {
      {save.parent_path(), "World", kSaveNameTaken},  // the folder it is in
      {save, "World", kDestinationInsideSave},
      {save / "data" / "deep", "World", kDestinationInsideSave},
      {dir / "none", "World", kNoDestinationFolder},
      {out, "Taken", kSaveNameTaken},  // a dangling link counts as taken
      {out, "..", kBadSaveName},
  };
  for (const auto& c : cases)
    EXPECT_EQ(move(c.destination, c.name).error(), c.error) << c.destination << " " << c.name;
  // A folder whose name only starts like the save is not inside it.
  fs::create_directories(save.parent_path() / "World2");
  // Runs last because it really moves the save. A comparison of plain text would take World2 for
  // part of World.
  EXPECT_TRUE(move(save.parent_path() / "World2"));
}

TEST_F(MoveWorld, ARunningInstanceOrAGameHoldingTheSaveIsRefused) {
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  // The entry alone brings this refusal; no game holds session.lock yet.
  EXPECT_EQ(move(out).error(), kInstanceRunning);
  // Cleared so that the next refusal can come only from the held session.lock.
  state->running_games.lock().value()->clear();
  test_support::OutsideGame game(dir.path(), "lock game/saves/World/session.lock\nwait\n");
  // Waits until the lock is really taken, or the move could run first and succeed.
  ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED game/saves/World/session.lock");
  EXPECT_EQ(move(out).error(), kSaveInUse);
  EXPECT_TRUE(fs::exists(save / "level.dat"));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(MoveWorld, AcrossFileSystemsTheCheckedCopyTakesThePlaceOfTheSave) {
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no second file system at /dev/shm";
  auto moved = move(volume->path());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (volume->path() / "World").string());
  expect_moved(volume->path() / "World");
  // The lock the move held was not copied, and no hidden copy stays.
  EXPECT_FALSE(fs::exists(volume->path() / "World" / "session.lock"));
  EXPECT_EQ(names_in(volume->path()), std::vector<std::string>{"World"});
}

TEST_F(MoveWorld, AcrossFileSystemsALinkOrAPipeStopsTheCopyAndLeavesNoPart) {
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no second file system at /dev/shm";
  const struct {
    std::string_view kind;
    std::string_view error;
  } cases[] = {{"link", kMoveHasLink}, {"pipe", kMoveHasSpecialFile}};
  for (const auto& c : cases) {
    // The odd entry sits two folders down, so the failure has to come back through the nested
    // copies and the whole hidden tree has to go.
    const fs::path odd = save / "data" / "deep" / "odd";
    if (c.kind == "link")
      fs::create_symlink(dir / "elsewhere", odd);
    else
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    EXPECT_EQ(move(volume->path()).error(), c.error) << c.kind;
    // is_empty sees hidden names as well, so a leftover partial copy would fail here.
    EXPECT_TRUE(fs::is_empty(volume->path())) << c.kind;
    EXPECT_EQ(read_file(save / "region" / "r.0.0.mca"), std::string(100'000, 'r'));
    // Frees the name for the next case.
    fs::remove(odd);
  }
}

TEST(Transfer, FilesAndFoldersMoveAcrossFileSystemsAndNothingIsReplaced) {
  test_support::TempDir here;
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no second file system at /dev/shm";
  write_file(here / "file", "bytes");
  write_file(here / "tree" / "inner" / "x", "x");
  write_file(volume->path() / "taken", "keep");

  EXPECT_EQ(transfer(here / "file", volume->path() / "taken").error(), kTargetExists);
  EXPECT_EQ(read_file(volume->path() / "taken"), "keep");
  // The refused transfer above left its source in place, so the same file can be moved now.
  ASSERT_TRUE(transfer(here / "file", volume->path() / "file"));
  ASSERT_TRUE(transfer(here / "tree", volume->path() / "tree"));
  EXPECT_EQ(read_file(volume->path() / "file"), "bytes");
  EXPECT_EQ(read_file(volume->path() / "tree" / "inner" / "x"), "x");
  EXPECT_FALSE(fs::exists(here / "file"));
  EXPECT_FALSE(fs::exists(here / "tree"));

  // A link is renamed on one file system but never copied through.
  fs::create_symlink(here / "elsewhere", here / "link");
  // The link names nothing that exists, yet the error is the one for links: it is refused before
  // any copy begins and stays in place for the rename below.
  EXPECT_EQ(transfer(here / "link", volume->path() / "link").error(), kMoveHasLink);
  EXPECT_TRUE(transfer(here / "link", here / "renamed"));
  EXPECT_TRUE(fs::is_symlink(here / "renamed"));
  // Neither the finished nor the refused transfers left a temporary name behind.
  EXPECT_EQ(names_in(volume->path()), (std::vector<std::string>{"file", "taken", "tree"}));
}

}  // namespace

}  // namespace worlds
