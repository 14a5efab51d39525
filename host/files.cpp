/*
 * Turns JSON documents into the text the host stores, and replaces files atomically. Both file
 * forms take the same path: whole doubles become integers in a copy, the value is serialised, and
 * markup characters are escaped in the finished text. The caller's document is never changed, and
 * it is copied only when it holds a whole double.
 */
#include "host/files.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/state/paths.h"

namespace engine {
namespace {

// Whole doubles become integers, so the writer gives them without ".0".
void whole_numbers_as_integers(json::value& value, int depth) {
  // Deeper levels are left as they are, which bounds the recursion; has_whole_double stops at the
  // same depth.
  if (depth > 512) return;
  if (json::object* object = value.if_object()) {
    for (auto& member : *object) whole_numbers_as_integers(member.value(), depth + 1);
  } else if (json::array* array = value.if_array()) {
    for (json::value& element : *array) whole_numbers_as_integers(element, depth + 1);
  } else if (const double* number = value.if_double()) {
    // The bounds lie just inside the range of a 64-bit integer, so the cast is always defined:
    // 16.0 becomes 16, while 0.8 and 1e19 stay doubles.
    const double d = *number;
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
      value = static_cast<std::int64_t>(d);
  }
}

bool has_whole_double(const json::value& value, int depth) {
  if (depth > 512) return false;
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object)
      if (has_whole_double(member.value(), depth + 1)) return true;
  } else if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array)
      if (has_whole_double(element, depth + 1)) return true;
  } else if (const double* number = value.if_double()) {
    return std::isfinite(*number) && *number == std::trunc(*number);
  }
  return false;
}

bool is_markup(char c) {
  return c == '<' || c == '>' || c == '&';
}

// "<", ">" and "&" only ever stand inside strings in JSON text.
std::string escape_markup(std::string text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The indented form, ended by a newline. Escaping comes last because it works on finished JSON
// text.
std::string state_text(const json::value& document) {
  std::string text;
  if (has_whole_double(document, 0)) {
    json::value copy = document;
    whole_numbers_as_integers(copy, 0);
    text = json::pretty(copy, 2, true);
  } else {
    text = json::pretty(document, 2, true);
  }
  if (std::any_of(text.begin(), text.end(), is_markup)) text = escape_markup(std::move(text));
  text.push_back('\n');
  return text;
}

// Plain serialisation: whole doubles and markup stay as they are, unlike in compact_file.
std::string compact(const json::value& value) {
  return json::compact(value);
}

std::string compact_file(const json::value& value) {
  std::string text;
  if (has_whole_double(value, 0)) {
    json::value copy = value;
    whole_numbers_as_integers(copy, 0);
    text = json::compact(copy);
  } else {
    text = json::compact(value);
  }
  if (text.find_first_of("<>&") != std::string::npos) text = escape_markup(std::move(text));
  return text;
}

// Adds the host's own temporary-file prefix and mode; the result of model::atomic_write is passed
// on unchanged.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  return model::atomic_write(target, bytes, model::TemporaryForm{kTemporaryPrefix, 0700});
}

}  // namespace engine
