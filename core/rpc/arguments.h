#pragma once
// Reading one named argument of a command: the snake_case key as the handler
// writes it, else its camelCase form, converted to the type the handler
// needs. Every failure is the one sentence that names the key.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/assistant_records.h"

namespace rpc {

inline constexpr std::string_view kInvalidArgumentPrefix = "Invalid or missing argument: ";

// "Invalid or missing argument: {key}".
std::string invalid_argument(std::string_view key);

// "memory_mb" -> "memoryMb": every run of "_" dropped and the character after
// it upper-cased. Handler keys are ASCII, so ASCII case is all there is to map.
std::string camel_case(std::string_view snake);

// The member named `key`, else the one named by its camelCase form; nothing
// when the arguments are not an object or hold neither.
const json::value* find_argument(const json::value& arguments, std::string_view key);

// How one target type is read from the found value (JSON null when nothing
// was found). Nothing means the value does not fit. Record owners add
// specialisations for the records commands take.
template <class T>
struct ArgumentType;

template <class T>
Result<T> argument(const json::value& arguments, std::string_view key) {
  static const json::value absent;
  const json::value* found = find_argument(arguments, key);
  std::optional<T> value = ArgumentType<T>::read(found ? *found : absent);
  if (!value) return fail(invalid_argument(key));
  return std::move(*value);
}

namespace detail {
// A JSON integer (never 1.0, 1e3 or "1") within the range of T.
template <class T>
std::optional<T> integer(const json::value& value) {
  if (value.is_uint64()) {
    auto number = value.get_uint64();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value.is_int64()) {
    auto number = value.get_int64();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
        return std::nullopt;
    } else if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
    return static_cast<T>(number);
  }
  return std::nullopt;
}
}  // namespace detail

template <>
struct ArgumentType<std::string> {
  static std::optional<std::string> read(const json::value& value) {
    auto text = json::as_text(value);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
};

template <>
struct ArgumentType<bool> {
  static std::optional<bool> read(const json::value& value) {
    if (!value.is_bool()) return std::nullopt;
    return value.get_bool();
  }
};

template <>
struct ArgumentType<std::uint32_t> {
  static std::optional<std::uint32_t> read(const json::value& value) {
    return detail::integer<std::uint32_t>(value);
  }
};

template <>
struct ArgumentType<std::int32_t> {
  static std::optional<std::int32_t> read(const json::value& value) {
    return detail::integer<std::int32_t>(value);
  }
};

template <>
struct ArgumentType<std::uint64_t> {
  static std::optional<std::uint64_t> read(const json::value& value) {
    return detail::integer<std::uint64_t>(value);
  }
};

// Optional forms: absent or null is "no value"; anything else must fit.
template <class T>
struct ArgumentType<std::optional<T>> {
  static std::optional<std::optional<T>> read(const json::value& value) {
    if (value.is_null()) return std::optional<T>();
    std::optional<T> inner = ArgumentType<T>::read(value);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
};

template <>
struct ArgumentType<std::vector<std::string>> {
  static std::optional<std::vector<std::string>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const auto& item : *items) {
      auto text = json::as_text(item);
      if (!text) return std::nullopt;
      texts.emplace_back(*text);
    }
    return texts;
  }
};

template <>
struct ArgumentType<std::vector<json::value>> {
  static std::optional<std::vector<json::value>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return std::nullopt;
    return std::vector<json::value>(items->begin(), items->end());
  }
};

template <>
struct ArgumentType<std::map<std::string, std::string>> {
  static std::optional<std::map<std::string, std::string>> read(const json::value& value) {
    const json::object* members = value.if_object();
    if (!members) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const auto& member : *members) {
      auto text = json::as_text(member.value());
      if (!text) return std::nullopt;
      texts.emplace(member.key(), *text);
    }
    return texts;
  }
};

// A list of chat turns, each with "role" and "content".
template <>
struct ArgumentType<std::vector<state::ChatTurn>> {
  static std::optional<std::vector<state::ChatTurn>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return std::nullopt;
    std::vector<state::ChatTurn> turns;
    turns.reserve(items->size());
    for (const auto& item : *items) {
      auto turn = state::read_chat_turn(item);
      if (!turn) return std::nullopt;
      turns.push_back(std::move(*turn));
    }
    return turns;
  }
};

}  // namespace rpc
