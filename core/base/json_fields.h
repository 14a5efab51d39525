#pragma once
// Typed reading of JSON values for the record readers. An error says what was
// expected and what was found and, for a value of a parsed document, where.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/base/strict_json.h"

namespace base {

class Context {
 public:
  Context() = default;
  explicit Context(const base::Document& document) : document_(&document) {}

  // " at line L, column C" for a value of the document, else empty.
  std::string where(const json::value& value) const;

  // "expected <expected>, found <what the value is>" and where.
  std::string mismatch(const json::value& found, std::string_view expected) const;

  // The object that lacks a required member, the member and the record it belongs to.
  std::string missing(const json::value& object, std::string_view member,
                      std::string_view record) const;

 private:
  const base::Document* document_ = nullptr;
};

// "a string", "the integer -1", "an object", ...
std::string describe(const json::value& value);

Result<void> read(const Context& context, const json::value& value, std::string& out);
Result<void> read(const Context& context, const json::value& value, bool& out);
// Integers only, within the type's range; a fraction, an exponent or a sign fails.
Result<void> read(const Context& context, const json::value& value, std::uint8_t& out);
Result<void> read(const Context& context, const json::value& value, std::uint16_t& out);
Result<void> read(const Context& context, const json::value& value, std::uint32_t& out);
Result<void> read(const Context& context, const json::value& value, std::uint64_t& out);
Result<void> read(const Context& context, const json::value& value, std::vector<std::string>& out);

}  // namespace base
