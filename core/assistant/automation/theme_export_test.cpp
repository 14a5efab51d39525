#include "core/assistant/automation/theme_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// A theme of exactly `size` bytes: the padding member fills it up.
std::string theme_of_size(std::size_t size) {
  const std::string head = R"({"schemaVersion":1,"colors":{},"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(ThemeExport, TakesUpToEightMebibytesAndRefusesMoreBeforeReading) {
  TempDir data, out;
  std::string largest = theme_of_size(kMaxThemeBytes);
  ASSERT_TRUE(export_theme(data.path(), (out / "big.json").string(), largest));
  EXPECT_EQ(read_file(out / "big.json"), largest);
  // One byte more is refused on its size, even though it is not JSON.
  std::string over(kMaxThemeBytes + 1, '{');
  auto refused = export_theme(data.path(), (out / "over.json").string(), over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kThemeTooLarge);
  EXPECT_FALSE(fs::exists(out / "over.json"));
}

}  // namespace
}  // namespace assistant::automation
