/*
 * Pins the version parser and the ordering with tables: texts that must survive a round trip or be
 * refused, and a ladder of versions whose neighbours are compared both ways.
 */
#include "core/services/update/semver.h"

#include <gtest/gtest.h>

namespace services::update {

// The two twenty-digit cases sit on either side of the 64-bit limit, and build.05 keeps its
// leading zero where the pre-release 01 is refused.
TEST(SemVer, ReadsOnlyWholeVersions) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"0.6.22", "0.6.22"},
      {"1.2.3-rc.1+build.05", "1.2.3-rc.1+build.05"},
      {"1.0.0-alpha-1.0a", "1.0.0-alpha-1.0a"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3-a_b", nullptr},
      {" 1.2.3", nullptr},
      {"v1.2.3", nullptr},
      {"1.2.+3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto version = parse_semver(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(version) << c.text;
      continue;
    }
    // ASSERT ends the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(version) << c.text;
    EXPECT_EQ(version->text(), c.canonical);
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Ascending, from the semantic-versioning rules' own example and beyond.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.10.0",      "2.0.0"};
  // Stopping one short keeps i + 1 inside the array: eleven versions give ten pairs.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *parse_semver(ordered[i]), b = *parse_semver(ordered[i + 1]);
    EXPECT_TRUE(precedence(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(precedence(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Equal precedence does not mean equal text: these two still differ in text().
  EXPECT_TRUE(precedence(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b")) == 0)
      << "build metadata is ignored";
}

}  // namespace services::update
