#pragma once
// A strict reader of JSON text: exactly one value with nothing but white space
// around it, no member given twice in any object, integers kept as integers,
// and every error placed by line and column.

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/state/result.h"

namespace json_strict {

// Objects and arrays nested deeper than this are refused, so that no later
// recursive walk of a parsed value can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 256;

// Parses `text` as one JSON value.
Result<nlohmann::json> parse(std::string_view text);

// 1-based; the column counts characters, not bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Position&) const = default;
};

// "line L, column C"
std::string describe(Position position);

// A parsed text that remembers where each of its values begins, for readers
// that must say where a value of the wrong kind was found.
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const nlohmann::json& root() const { return *root_; }

  // Where `value` begins, for root() and every value inside it; none for
  // values that do not belong to this document.
  std::optional<Position> position(const nlohmann::json& value) const;

 private:
  Document();

  std::unique_ptr<nlohmann::json> root_;
  std::string text_;
  // Keys stay valid: object members live in map nodes, array elements are
  // entered once their array is complete, and the root lives on the heap.
  std::unordered_map<const nlohmann::json*, std::size_t> offsets_;
};

}  // namespace json_strict
