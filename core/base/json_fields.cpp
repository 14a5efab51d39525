/*
 * Turns one JSON value into a typed C++ value or an error text. Each read overload checks the
 * value before it assigns to `out`, so a value that fails the check leaves the caller's old
 * content in place. The unsigned overloads share one range check, and the array overload hands
 * each element to the string one. Error texts are built by Context, which joins describe() with a
 * position when it was given a document.
 */
#include "core/base/json_fields.h"

#include <limits>

#include "core/base/json.h"

namespace base {
namespace {

template <class U>
Result<void> read_unsigned(const Context& context, const json::value& value, U& out,
                           std::string_view expected) {
  // "-0" reads as the integer zero, which is in range.
  const std::optional<std::uint64_t> number = json::as_uint(value);
  // Compared at 64 bits before the cast, so 256 for a uint8_t fails instead of wrapping to 0. For
  // uint64_t the second test can't be true and as_uint alone decides.
  if (!number || *number > std::numeric_limits<U>::max())
    return fail(context.mismatch(value, expected));
  out = static_cast<U>(*number);
  return {};
}

}  // namespace

std::string Context::where(const json::value& value) const {
  if (!document_) return {};
  const auto position = document_->position(value);
  // Without a position the message just ends after the description.
  if (!position) return {};
  return " at " + base::describe(*position);
}

std::string Context::mismatch(const json::value& found, std::string_view expected) const {
  return "expected " + std::string(expected) + ", found " + describe(found) + where(found);
}

std::string Context::missing(const json::value& object, std::string_view member,
                             std::string_view record) const {
  return "missing member \"" + std::string(member) + "\" in " + std::string(record) + where(object);
}

// Numbers and booleans are quoted with their value, strings and containers by kind only, which
// keeps messages short. Reading 300 into a uint8_t gives "expected an unsigned 8-bit integer,
// found the integer 300".
std::string describe(const json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "the boolean true" : "the boolean false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "the integer " + json::compact(value);
    case boost::json::kind::double_:
      return "the number " + json::compact(value);
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value of another kind";
}

Result<void> read(const Context& context, const json::value& value, std::string& out) {
  const json::string* text = value.if_string();
  if (!text) return fail(context.mismatch(value, "a string"));
  // Copied by length, so zero bytes inside the text survive.
  out.assign(text->data(), text->size());
  return {};
}

Result<void> read(const Context& context, const json::value& value, bool& out) {
  if (!value.is_bool()) return fail(context.mismatch(value, "a boolean"));
  out = value.get_bool();
  return {};
}

Result<void> read(const Context& context, const json::value& value, std::uint8_t& out) {
  return read_unsigned(context, value, out, "an unsigned 8-bit integer");
}

Result<void> read(const Context& context, const json::value& value, std::uint16_t& out) {
  return read_unsigned(context, value, out, "an unsigned 16-bit integer");
}

Result<void> read(const Context& context, const json::value& value, std::uint32_t& out) {
  return read_unsigned(context, value, out, "an unsigned 32-bit integer");
}

Result<void> read(const Context& context, const json::value& value, std::uint64_t& out) {
  return read_unsigned(context, value, out, "an unsigned 64-bit integer");
}

Result<void> read(const Context& context, const json::value& value, std::vector<std::string>& out) {
  const json::array* array = value.if_array();
  if (!array) return fail(context.mismatch(value, "an array of strings"));
  // Filled aside and moved into `out` at the end. For ["a",1] the error is about the element 1,
  // not the array.
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const json::value& item : *array) {
    KS_TRY(read(context, item, items.emplace_back()));
  }
  out = std::move(items);
  return {};
}

}  // namespace base
