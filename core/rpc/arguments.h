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

// The page door's sentences: "invalid args `{key}` for command `{command}`:
// {detail}", and the detail of a missing key (or a payload that is no object).
std::string page_invalid_args(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string page_missing_key(std::string_view command, std::string_view key);

// "memory_mb" -> "memoryMb": every run of "_" dropped and the character after
// it upper-cased. Handler keys are ASCII, so ASCII case is all there is to map.
std::string camel_case(std::string_view snake);

// The member named `key`, else the one named by its camelCase form; nothing
// when the arguments are not an object or hold neither.
const json::value* find_argument(const json::value& arguments, std::string_view key);

// How one target type is read from the found value (JSON null when nothing
// was found). A failure says why the value does not fit; the line-protocol
// door drops that reason, the legacy page door shows it. Record owners add
// specialisations for the records commands take.
template <class T>
struct ArgumentType;

template <class T>
Result<T> argument(const json::value& arguments, std::string_view key) {
  static const json::value absent;
  const json::value* found = find_argument(arguments, key);
  Result<T> value = ArgumentType<T>::read(found ? *found : absent);
  if (!value) return fail(invalid_argument(key));
  return std::move(*value);
}

// A reader's "does not fit" with its reason.
template <class T>
Result<T> fits(std::optional<T> value, std::string_view reason) {
  if (!value) return fail(std::string(reason));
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
  static Result<std::string> read(const json::value& value) {
    auto text = json::as_text(value);
    if (!text) return fail("invalid type: expected a string");
    return std::string(*text);
  }
};

template <>
struct ArgumentType<bool> {
  static Result<bool> read(const json::value& value) {
    if (!value.is_bool()) return fail("invalid type: expected a boolean");
    return value.get_bool();
  }
};

template <>
struct ArgumentType<std::uint32_t> {
  static Result<std::uint32_t> read(const json::value& value) {
    return fits(detail::integer<std::uint32_t>(value),
                "invalid value: expected an unsigned 32-bit integer");
  }
};

template <>
struct ArgumentType<std::int32_t> {
  static Result<std::int32_t> read(const json::value& value) {
    return fits(detail::integer<std::int32_t>(value),
                "invalid value: expected a signed 32-bit integer");
  }
};

template <>
struct ArgumentType<std::uint64_t> {
  static Result<std::uint64_t> read(const json::value& value) {
    return fits(detail::integer<std::uint64_t>(value),
                "invalid value: expected an unsigned 64-bit integer");
  }
};

// Optional forms: absent or null is "no value"; anything else must fit.
template <class T>
struct ArgumentType<std::optional<T>> {
  static Result<std::optional<T>> read(const json::value& value) {
    if (value.is_null()) return std::optional<T>();
    Result<T> inner = ArgumentType<T>::read(value);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
};

template <>
struct ArgumentType<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return fail("invalid type: expected a list of strings");
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const auto& item : *items) {
      auto text = json::as_text(item);
      if (!text) return fail("invalid type: expected a list of strings");
      texts.emplace_back(*text);
    }
    return texts;
  }
};

template <>
struct ArgumentType<std::vector<json::value>> {
  static Result<std::vector<json::value>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return fail("invalid type: expected a list");
    return std::vector<json::value>(items->begin(), items->end());
  }
};

template <>
struct ArgumentType<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const json::value& value) {
    const json::object* members = value.if_object();
    if (!members) return fail("invalid type: expected an object of strings");
    std::map<std::string, std::string> texts;
    for (const auto& member : *members) {
      auto text = json::as_text(member.value());
      if (!text) return fail("invalid type: expected an object of strings");
      texts.emplace(member.key(), *text);
    }
    return texts;
  }
};

// A list of chat turns, each with "role" and "content".
template <>
struct ArgumentType<std::vector<state::ChatTurn>> {
  static Result<std::vector<state::ChatTurn>> read(const json::value& value) {
    const json::array* items = value.if_array();
    if (!items) return fail("invalid type: expected a sequence");
    std::vector<state::ChatTurn> turns;
    turns.reserve(items->size());
    for (const auto& item : *items) {
      auto turn = state::read_chat_turn(item);
      if (!turn) return fail(std::move(turn).error());
      turns.push_back(std::move(*turn));
    }
    return turns;
  }
};

}  // namespace rpc
