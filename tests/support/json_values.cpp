/*
 * Parses JSON for tests and looks up members so that a failed lookup gives a JSON null instead of
 * a crash, which lets nested lookups run on through missing levels.
 */
#include "tests/support/json_values.h"

#include <gtest/gtest.h>

#include "core/base/strict_json.h"

namespace test_support {
namespace {

// Static, because at() returns a reference that must outlive the call.
const json::value& null_value() {
  static const json::value null;
  return null;
}

}  // namespace

json::value parse_json(std::string_view text) {
  auto value = base::parse(text);
  if (!value) {
    ADD_FAILURE() << "not JSON (" << value.error() << "): " << text;
    return nullptr;
  }
  return std::move(*value);
}

const json::value& at(const json::value& value, std::string_view key) {
  const json::value* found = json::member(value, key);
  return found ? *found : null_value();
}

const json::value& at(const json::value& value, std::size_t index) {
  // A value that is no array and an index past the end both end in null.
  const json::array* items = value.if_array();
  return items && index < items->size() ? (*items)[index] : null_value();
}

std::string text(const json::value& value) {
  return std::string(json::as_text(value).value_or(""));
}

}  // namespace test_support
