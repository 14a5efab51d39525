#pragma once
// Reading JSON in tests: texts the test wrote itself, and members of frames
// and files looked up without the checks the code under test needs.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace test_support {

// `text` read by the strict reader; a text that does not read fails the test
// and gives null.
json::value parse_json(std::string_view text);

// The member named `key` or the element at `index`; null when the value has
// none, so that a missing member fails the comparison that follows instead
// of the test.
const json::value& at(const json::value& value, std::string_view key);
const json::value& at(const json::value& value, std::size_t index);
template <class First, class Second, class... Rest>
const json::value& at(const json::value& value, const First& first, const Second& second,
                      const Rest&... rest) {
  return at(at(value, first), second, rest...);
}

// The text of a string value, else "".
std::string text(const json::value& value);

}  // namespace test_support
