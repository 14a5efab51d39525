/*
 * Runs a table of ids through the check, covering both sides of the 180-byte limit and the
 * rejected characters.
 */
#include "core/base/version_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace base {

// The literal holding C2 85 is split before "b" because a hex escape would otherwise take that
// letter as another digit.
TEST(VersionId, Checks) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(180, 'a'), true},
      {std::string(181, 'a'), false},
      {" 1.20.1 ", true},
      {"   ", false},
      {"\u3000\u3000", false},  // ideographic spaces are white space too
      {"\u3000版本\u3000", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xC2\x85"
       "b",
       false},
      {"名字-1.0", true},
      {"a?b", false},
      {"a*b", false},
      {"a\"b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_version_id(c.id), c.valid) << c.id;
}

}  // namespace base
