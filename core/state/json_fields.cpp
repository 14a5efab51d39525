/*
 * Turns parsed JSON values into typed C++ fields and words the error when a value does not fit.
 * Each read overload checks the JSON type before it assigns, so the output argument changes only
 * on success. On a mismatch it fails with text from Context, which joins the expected kind, what
 * describe says of the found value and, when a document is attached, the position.
 */
#include "core/state/json_fields.h"

#include <limits>

namespace json_fields {
namespace {

using nlohmann::json;

// Shared by the three integer overloads. Only a value stored as unsigned, or a signed zero, gets
// through; -1 is a signed integer other than zero and ends at the last mismatch.
template <class U>
Result<void> read_unsigned(const Context& context, const json& value, U& out,
                           std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The comparison comes before the cast because the cast would wrap: for std::uint8_t, 300 is
    // refused here instead of becoming 44.
    if (number > std::numeric_limits<U>::max()) return fail(context.mismatch(value, expected));
    out = static_cast<U>(number);
    return {};
  }
  // "-0" arrives as a signed zero; it is still zero.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    out = 0;
    return {};
  }
  return fail(context.mismatch(value, expected));
}

}  // namespace

std::string Context::where(const json& value) const {
  // Without a document or a known position the answer is empty, so the message builders can append
  // it unconditionally.
  if (!document_) return {};
  const auto position = document_->position(value);
  if (!position) return {};
  return " at " + json_strict::describe(*position);
}

std::string Context::mismatch(const json& found, std::string_view expected) const {
  return "expected " + std::string(expected) + ", found " + describe(found) + where(found);
}

std::string Context::missing(const json& object, std::string_view member,
                             std::string_view record) const {
  return "missing member \"" + std::string(member) + "\" in " + std::string(record) + where(object);
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "the boolean true" : "the boolean false";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the number " + value.dump();
    case json::value_t::string:
      // Strings, arrays and objects are named by kind alone, which keeps the message short
      // whatever they hold.
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a value of another kind";
  }
}

Result<void> read(const Context& context, const json& value, std::string& out) {
  if (!value.is_string()) return fail(context.mismatch(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Result<void> read(const Context& context, const json& value, bool& out) {
  if (!value.is_boolean()) return fail(context.mismatch(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Result<void> read(const Context& context, const json& value, std::uint8_t& out) {
  return read_unsigned(context, value, out, "an unsigned 8-bit integer");
}

Result<void> read(const Context& context, const json& value, std::uint32_t& out) {
  return read_unsigned(context, value, out, "an unsigned 32-bit integer");
}

Result<void> read(const Context& context, const json& value, std::uint64_t& out) {
  return read_unsigned(context, value, out, "an unsigned 64-bit integer");
}

Result<void> read(const Context& context, const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return fail(context.mismatch(value, "an array of strings"));
  // Filled apart from out, so a wrong third item does not leave the caller with the first two.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const json& item : value) {
    KS_TRY(read(context, item, items.emplace_back()));
  }
  out = std::move(items);
  return {};
}

}  // namespace json_fields
