#pragma once
// A strict reader of JSON text: exactly one value with nothing but white space
// around it, no member given twice in any object, integers kept as integers,
// and every error placed by line and column.
//
// Integers that fit int64_t read as int64, larger non-negative ones as uint64
// and all other numbers as doubles (read exactly); a number too large for a
// double is refused.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace base {

// Objects and arrays nested deeper than this are refused, so that no later
// recursive walk of a parsed value can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 256;

// Parses `text` as one JSON value.
Result<json::value> parse(std::string_view text);
// The same with the value's memory taken from `storage` (an arena for a
// document that lives only as long as one request, say).
Result<json::value> parse(std::string_view text, boost::json::storage_ptr storage);

// The same reading for documents that were never held to the strict rules
// (server answers, files written by other programs): a leading byte order
// mark is skipped and a member named twice keeps its last value. The depth
// limit and every other refusal are those of parse().
Result<json::value> parse_tolerant(std::string_view text);

// 1-based; the column counts characters, not bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Position&) const = default;
};

// "line L, column C"
std::string describe(Position position);

// A parsed text that can say where each of its values begins, for readers
// that must say where a value of the wrong kind was found.
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const json::value& root() const { return *root_; }

  // Where `value` begins, for root() and every value inside it; none for
  // values that do not belong to this document. Reads the text again, so it
  // is meant for error messages.
  std::optional<Position> position(const json::value& value) const;

 private:
  Document();

  std::unique_ptr<json::value> root_;
  std::string text_;
};

}  // namespace base
