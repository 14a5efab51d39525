#include "core/worlds/save_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/state/app_state.h"
#include "tests/support/fake_game.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;

namespace {

class SaveLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(home / "data");
    ASSERT_TRUE(created) << created.error();
    state = std::move(*created);
    fs::create_directories(world);
  }

  // Whether another open file description of session.lock could take the
  // lock now: that is how any other holder, a game included, sees it.
  bool lockable_from_elsewhere() {
    int fd = ::open((world / "session.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool free = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    ::close(fd);
    return free;
  }

  test_support::TempDir home;
  fs::path world = home / "saves" / "World";
  std::shared_ptr<state::AppState> state;
};

TEST_F(SaveLockTest, ARunningInstanceIsRefusedBeforeAnyFileIsTouched) {
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  EXPECT_EQ(worlds::editable(*state, "inst", world).error(), worlds::kInstanceRunning);
  EXPECT_FALSE(fs::exists(world / "session.lock"));

  state->running_games.break_for_test();
  EXPECT_EQ(worlds::editable(*state, "inst", world).error(), worlds::kRunningTableUnreadable);
}

TEST_F(SaveLockTest, TheLockHoldsUntilItsOwnerGoesEvenWhenOtherDescriptorsClose) {
  test_support::write_file(world / "session.lock", "\xe2\x98\x83");
  {
    auto lock = worlds::editable(*state, "inst", world);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(lockable_from_elsewhere());
    // A classic record lock would be gone now: closing any descriptor of the
    // file drops every such lock the process holds on it.
    EXPECT_FALSE(lockable_from_elsewhere());
    EXPECT_EQ(worlds::editable(*state, "other", world).error(), worlds::kSaveInUse);
  }
  EXPECT_TRUE(lockable_from_elsewhere());
  EXPECT_EQ(test_support::read_file(world / "session.lock"), "\xe2\x98\x83");  // not truncated

  // Created when missing, and left behind.
  fs::remove(world / "session.lock");
  EXPECT_TRUE(worlds::editable(*state, "inst", world));
  EXPECT_TRUE(fs::exists(world / "session.lock"));
}

TEST_F(SaveLockTest, AWorldOpenInAGameOfAnotherProcessIsInUse) {
  test_support::OutsideGame game(home.path(), "lock saves/World/session.lock\nwait\n");
  ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED saves/World/session.lock");
  EXPECT_EQ(worlds::editable(*state, "inst", world).error(), worlds::kSaveInUse);
}

TEST_F(SaveLockTest, ClosingAnotherDescriptorOfTheFileKeepsAGameOut) {
  auto lock = worlds::editable(*state, "inst", world);
  ASSERT_TRUE(lock) << lock.error();
  // Some other part of the core opens and closes the same session.lock.
  int other = ::open((world / "session.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  test_support::OutsideGame game(home.path(), "lock saves/World/session.lock\nwait\n");
  EXPECT_EQ(game.wait_for("NOT LOCKED"), "NOT LOCKED saves/World/session.lock");
}

TEST_F(SaveLockTest, ALinkInPlaceOfSessionLockIsRefused) {
  test_support::write_file(home / "elsewhere", "");
  fs::create_symlink(home / "elsewhere", world / "session.lock");
  EXPECT_FALSE(worlds::editable(*state, "inst", world));
}

}  // namespace

}  // namespace worlds
