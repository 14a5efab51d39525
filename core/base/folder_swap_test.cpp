// The swap's three ends: the new folder in and the old one aside, nothing
// changed when the old one can't move, and the old one back when the new
// one can't go in.

#include "core/base/folder_swap.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using Step = FolderSwapFailure::Step;

TEST(FolderSwap, PutsTheNewFolderInAndTheOldOneBackWhenItCannot) {
  test_support::TempDir dir;
  const fs::path target = dir / "bundle", fresh = dir / "fresh", aside = dir / "aside";
  auto fill = [](const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    test_support::write_file(folder / "which", text);
  };

  fill(target, "old");
  fill(fresh, "new");
  ASSERT_TRUE(swap_folder(target, fresh, aside));
  EXPECT_EQ(test_support::read_file(target / "which"), "new");
  EXPECT_EQ(test_support::read_file(aside / "which"), "old");
  EXPECT_FALSE(fs::exists(fresh));

  // No old folder to set aside: nothing moves.
  fs::remove_all(aside);
  fill(fresh, "newer");
  auto missing = swap_folder(dir / "none", fresh, aside);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, Step::set_aside);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(test_support::read_file(fresh / "which"), "newer");

  // The new folder can't go in: the old one is back under its name.
  auto gone = swap_folder(target, dir / "no-such-fresh", aside);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().step, Step::put_in);
  EXPECT_EQ(gone.error().error, ENOENT);
  EXPECT_EQ(test_support::read_file(target / "which"), "new");
  EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
}  // namespace base
