// Deleting saves and screenshots for good.

#include "core/worlds/world_deletes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/base/async_mutex.h"
#include "core/game/versions/content_roots.h"
#include "core/state/app_state.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "tests/support/fake_game.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// Each test gets an instance "inst" with one small save, and calls the public coroutines, so the
// file-task lock and the blocking hop are exercised too. The two paths are built from game_dir
// during construction, before SetUp runs.
class Deletes : public test_support::OneInstanceState {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before the save's files are written into the game folder.
    OneInstanceState::SetUp();
    write_file(save / "level.dat", "level");
    write_file(save / "region" / "r.0.0.mca", "r");
  }
  Result<std::string> delete_save(std::string name = "World") {
    return test_support::run_task(delete_world(*state, "inst", name));
  }
  Result<std::string> delete_shot(std::string name) {
    return test_support::run_task(delete_screenshot(*state, "inst", name));
  }
  fs::path save = game_dir / "saves" / "World";
  fs::path shots = game_dir / "screenshots";
};

TEST_F(Deletes, ASaveGoesWholeUnlessALinkOrPipeIsInIt) {
  // The expected error is taken from plain_relative itself, so the test pins which check refuses
  // the name without copying its sentence.
  EXPECT_EQ(delete_save("..").error(),
            game::versions::plain_relative(game_dir, "saves/..").error());
  EXPECT_EQ(delete_save("Missing").error(), kNotASave);

  // Stands outside the game folder as the target of the link below; it shows later that deletion
  // did not reach through.
  write_file(dir / "outside" / "keep", "keep");
  const struct {
    std::string_view kind;
    std::string_view error;
  } cases[] = {{"link", game::versions::kTreeHasSymlink},
               {"pipe", game::versions::kTreeHasSpecialFile}};
  for (const auto& c : cases) {
    const fs::path odd = save / "region" / "odd";
    if (c.kind == "link")
      fs::create_directory_symlink(dir / "outside", odd);
    else
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    EXPECT_EQ(delete_save().error(), c.error) << c.kind;
    // The region file must survive the refusal, which shows that the tree is checked before any
    // part of it is removed.
    EXPECT_TRUE(fs::exists(save / "region" / "r.0.0.mca")) << c.kind;
    // Removes the odd entry so that the pipe case does not meet the link, and the final deletion
    // finds a plain tree.
    fs::remove(odd);
  }

  EXPECT_EQ(delete_save().value(), kWorldDeleted);
  EXPECT_FALSE(fs::exists(save));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  EXPECT_FALSE(fs::exists(dir / "data" / "trash"));
  // The lock must be free again after failed and successful deletions alike.
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(Deletes, ASaveInUseIsKept) {
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  EXPECT_EQ(delete_save().error(), kInstanceRunning);
  // The running entry has to go first, or the next call would give the same refusal and never show
  // the session lock's own.
  state->running_games.lock().value()->clear();
  // A separate process holds session.lock. Waiting for its LOCKED line makes sure the lock is
  // taken before the deletion is tried.
  test_support::OutsideGame game(dir.path(), "lock game/saves/World/session.lock\nwait\n");
  ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED game/saves/World/session.lock");
  EXPECT_EQ(delete_save().error(), kSaveInUse);
  EXPECT_TRUE(fs::exists(save / "region" / "r.0.0.mca"));
}

TEST_F(Deletes, ScreenshotsAreCheckedByNameBeforeTheDisk) {
  // No screenshots folder yet: these answer from the name alone.
  for (std::string_view name : {"a.gif", "a.png.txt", "x/a.png", "x\\a.png", "png", "../a.png/"})
    EXPECT_EQ(delete_shot(std::string(name)).error(), kBadScreenshotName) << name;
  // A valid name gets past the name check, so the answer now comes from the disk.
  EXPECT_EQ(delete_shot("a.png").error(), kScreenshotGone);

  write_file(shots / "A.PNG", "p");
  write_file(shots / "b.jpeg", "j");
  write_file(shots / "c.Jpg", "j");
  fs::create_directories(shots / "folder.png");
  write_file(dir / "outside.png", "o");
  fs::create_symlink(dir / "outside.png", shots / "link.png");
  // Mixed-case endings are accepted, and the file is removed under its name as given.
  for (std::string_view name : {"A.PNG", "b.jpeg", "c.Jpg"}) {
    EXPECT_EQ(delete_shot(std::string(name)).value(), kScreenshotDeleted) << name;
    EXPECT_FALSE(fs::exists(shots / name));
  }
  // A folder passes the name check but is not a regular file, so it is reported as gone.
  EXPECT_EQ(delete_shot("folder.png").error(), kScreenshotGone);
  // The link is refused by plain_relative, earlier than the file type check, and its target stays.
  EXPECT_EQ(delete_shot("link.png").error(),
            game::versions::plain_relative(game_dir, "screenshots/link.png").error());
  EXPECT_TRUE(fs::exists(dir / "outside.png"));
}

TEST_F(Deletes, AScreenshotWaitsUntilTheGameHasEnded) {
  write_file(shots / "a.png", "p");
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  EXPECT_EQ(delete_shot("a.png").error(), kScreenshotGameRunning);
  // The entry for the running game is still there, yet the answer changes: a table that cannot be
  // read has its own sentence, and the screenshot is kept in both cases.
  state->running_games.break_for_test();
  EXPECT_EQ(delete_shot("a.png").error(), kRunningTableUnreadable);
  EXPECT_TRUE(fs::exists(shots / "a.png"));
}

}  // namespace

}  // namespace worlds
