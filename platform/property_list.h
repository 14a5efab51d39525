#pragma once
// Property lists as values: the Dock's preferences and their backups. Read
// from binary or XML form and written in binary form (format version 1.0).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::plist {

struct Value;
struct Entry;
using Array = std::vector<Value>;
// Keys are unique; their order carries no meaning.
using Dictionary = std::vector<Entry>;

struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
struct Date {
  std::int32_t seconds = 0;  // since 2001-01-01
  std::int32_t microseconds = 0;
  bool operator==(const Date&) const = default;
};
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

struct Value {
  std::variant<std::string, bool, std::uint64_t, double, Data, Date, Uid, Array, Dictionary> v;

  const std::string* text() const { return std::get_if<std::string>(&v); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  Array* array() { return std::get_if<Array>(&v); }
};

// Deep equality; dictionaries compare as sets of keys and values.
bool operator==(const Value& a, const Value& b);

// One member of a dictionary: its key and its value.
struct Entry {
  Entry() = default;
  Entry(std::string key, Value value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Value second;
};

// The value under `key`; null when absent.
const Value* find(const Dictionary& dictionary, std::string_view key);
Value* find(Dictionary& dictionary, std::string_view key);
// Sets `key` to `value`, replacing what it held.
void put(Dictionary& dictionary, std::string_view key, Value value);

// Containers nested deeper than this are refused when read.
inline constexpr std::size_t kMaxDepth = 256;

// A binary or XML property list.
Expected<Value> parse(std::string_view bytes);
// The binary form.
Expected<std::string> to_binary(const Value& value);

}  // namespace platform::plist
