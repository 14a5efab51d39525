// The swap's three ends, with the exchange of names and with the two renames
// of file systems that have none: the new folder in and the old one where
// the swap answers, nothing changed when the old one can't move, and the old
// one back when the new one can't go in.

#include "core/base/folder_swap.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using Step = FolderSwapFailure::Step;

std::error_code no_exchange(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::function_not_supported);
}

class FolderSwapWays : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) kept_ = detail::replace_name_exchange(&no_exchange);
  }
  void TearDown() override {
    if (kept_) detail::replace_name_exchange(kept_);
  }
  detail::NameExchange kept_ = nullptr;
};

TEST_P(FolderSwapWays, PutsTheNewFolderInAndTheOldOneBackWhenItCannot) {
  test_support::TempDir dir;
  const fs::path target = dir / "bundle", fresh = dir / "fresh", aside = dir / "aside";
  auto fill = [](const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    test_support::write_file(folder / "which", text);
  };

  fill(target, "old");
  fill(fresh, "new");
  auto swapped = swap_folder(target, fresh, aside);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, GetParam() ? fresh : aside);
  EXPECT_EQ(test_support::read_file(target / "which"), "new");
  EXPECT_EQ(test_support::read_file(*swapped / "which"), "old");
  EXPECT_FALSE(fs::exists(GetParam() ? aside : fresh));

  // No old folder to set aside: nothing moves.
  fs::remove_all(*swapped);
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

INSTANTIATE_TEST_SUITE_P(Ways, FolderSwapWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Exchange" : "TwoRenames"; });

}  // namespace
}  // namespace base
