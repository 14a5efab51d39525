/*
 * Checks the log reader against files of known content in a temporary folder, and the credential
 * filter directly on single lines.
 */
#include "core/content/advice/log_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace content::advice {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;

namespace {

// The sizes sit on both sides of the two limits: 10,000 is cut without being flagged, 16,384 is
// the largest unflagged size and 16,385 the smallest flagged one.
TEST(LogTail, KeepsTheLast8KiBAndFlagsOnlyFilesAbove16KiB) {
  test_support::TempDir dir;
  struct Case {
    std::size_t size;
    bool tail_only;
  } cases[] = {{100, false}, {10'000, false}, {16'384, false}, {16'385, true}, {20'000, true}};
  for (const auto& c : cases) {
    std::string content;
    // Cycling through the alphabet makes the text depend on its position, so a tail that starts a
    // few bytes off fails the comparison.
    for (std::size_t i = 0; i < c.size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    test_support::write_file(dir / "latest.log", content);
    auto log = content::advice::tail(dir / "latest.log", "logs/latest.log");
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(text(at(*log, "file")), "logs/latest.log");
    EXPECT_EQ(at(*log, "tail_only").as_bool(), c.tail_only) << c.size;
    const std::size_t kept = std::min<std::size_t>(c.size, 8192);
    // For 10,000 bytes the expected text starts at offset 1,808.
    EXPECT_EQ(text(at(*log, "text")), content.substr(c.size - kept)) << c.size;
    EXPECT_TRUE(at(*log, "modified").is_int64());
  }
  EXPECT_EQ(content::advice::tail(dir / "missing.log", "x").error(),
            content::advice::kLogUnreadable);
}

// The cases cover a token after a space, in a comma-separated list and in a query string, where
// "&" ends the value. The key survives in some forms and is swallowed by the marker in others, so
// each expected line is spelled out. The last line must come through unchanged.
TEST(LogTail, SessionTokensAndCredentialsNeverReachTheText) {
  struct Case {
    std::string line, expected;
  } cases[] = {
      {"--username Steve --accessToken 0123456789abcdef0123456789abcdef --userType mojang",
       "--username Steve [REDACTED_CREDENTIAL] --userType mojang"},
      {"[--accessToken, 0123456789abcdef, --version]",
       "[--accessToken, [REDACTED_CREDENTIAL], --version]"},
      {"session accessToken=f00dfeed&x=1", "session accessToken=[REDACTED_CREDENTIAL]&x=1"},
      {"Authorization: Bearer abc.def", "[REDACTED_CREDENTIAL]"},
      {"plain line, nothing secret", "plain line, nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(content::advice::filtered_log_text(c.line), c.expected);
}

}  // namespace

}  // namespace content::advice
