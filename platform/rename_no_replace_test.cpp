/*
 * Runs the three naming calls on real files in a temporary folder and checks both the answer and
 * what is on disk afterwards. Short texts such as "old" and "new" serve as markers, so reading a
 * name back shows which file or folder it now leads to. An error code converts to false on
 * success, so `EXPECT_FALSE` around a call means it worked.
 */
#include "platform/rename_no_replace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// A file that cannot be opened reads as empty text, so a missing one fails the comparisons with
// "new" or "old".
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// next call looks at the file.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

TEST(RenameNoReplace, MovesFilesAndFoldersButNeverReplacesATarget) {
  test_support::TempDir dir;
  const auto root = dir.path();
  write(root / "new", "new");
  write(root / "taken", "old");
  EXPECT_EQ(platform::rename_no_replace(root / "new", root / "taken"),
            std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_all(root / "taken"), "old");
  EXPECT_EQ(read_all(root / "new"), "new");

  EXPECT_FALSE(platform::rename_no_replace(root / "new", root / "free"));
  EXPECT_EQ(read_all(root / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(root / "new"));

  std::filesystem::create_directory(root / "staging");
  write(root / "staging" / "a", "a");
  // The target folder is left empty on purpose: a plain rename() may replace an empty folder, so
  // this case shows the refusal comes from the no-replace flag.
  std::filesystem::create_directory(root / "published");
  EXPECT_EQ(platform::rename_no_replace(root / "staging", root / "published"),
            std::make_error_code(std::errc::file_exists));
  EXPECT_TRUE(std::filesystem::is_empty(root / "published"));
  EXPECT_FALSE(platform::rename_no_replace(root / "staging", root / "moved"));
  EXPECT_EQ(read_all(root / "moved" / "a"), "a");

  EXPECT_EQ(platform::rename_no_replace(root / "missing", root / "other"),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

// Where hard links work the finished file keeps its staging name too (the
// caller removes it); an existing target is never touched.
TEST(PublishNoReplace, LinksUnderTheFinalNameAndNeverReplaces) {
  test_support::TempDir dir;
  const auto root = dir.path();
  write(root / "staging", "new");
  write(root / "taken", "old");
  EXPECT_EQ(platform::publish_no_replace(root / "staging", root / "taken"),
            std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_all(root / "taken"), "old");
  EXPECT_FALSE(platform::publish_no_replace(root / "staging", root / "final"));
  EXPECT_EQ(read_all(root / "final"), "new");
  EXPECT_TRUE(std::filesystem::exists(root / "staging"));
  // A missing source is reported as such and does not lead to the fallback rename.
  EXPECT_EQ(platform::publish_no_replace(root / "missing", root / "other"),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

// Two folders trade names in one step; with one of them missing nothing moves.
TEST(ExchangeNames, TwoFoldersTradeNamesAndAMissingOneMovesNothing) {
  test_support::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directory(root / "bundle");
  write(root / "bundle" / "which", "old");
  std::filesystem::create_directory(root / "fresh");
  write(root / "fresh" / "which", "new");
  EXPECT_FALSE(platform::exchange_names(root / "fresh", root / "bundle"));
  EXPECT_EQ(read_all(root / "bundle" / "which"), "new");
  EXPECT_EQ(read_all(root / "fresh" / "which"), "old");

  EXPECT_EQ(platform::exchange_names(root / "missing", root / "bundle"),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // `bundle` still holds "new" from the first exchange, so the failed one left it alone.
  EXPECT_EQ(read_all(root / "bundle" / "which"), "new");
}

}  // namespace
