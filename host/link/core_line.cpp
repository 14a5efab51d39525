/*
 * Turns one line of core output into a response. The whole line is parsed first, which validates
 * it and supplies type, event, id and error. result and payload are then cut from the line as raw
 * JSON text, keeping their exact bytes. The scanners that do this check little themselves and
 * depend on that earlier parse.
 */
#include "host/link/core_line.h"

#include "core/base/json.h"
#include "core/base/strict_json.h"

namespace host::link {
namespace {

// Just the four characters JSON allows between tokens; std::isspace would accept others, such as a
// form feed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Past the string literal that opens at `at`.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return at;
}

// Past the value that begins at `at`. The text is known to be valid JSON,
// so only strings and nesting need care.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']')
      ++at;
    return at;
  }
  // One counter serves both bracket kinds, which valid JSON permits. In [{"a":"]"},2] depth goes
  // 1, 2, 1, 0 and the result is 13; the bracket inside the string is never counted.
  std::size_t depth = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return at;
}

// The raw text of each top-level member of a valid JSON object, by key.
template <class Visit>
void visit_members(std::string_view text, Visit visit) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return;
  ++at;
  for (;;) {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] != '"') return;
    std::size_t key_end = skip_string(text, at);
    // Drops both quotes: in {"id":7} at is 1 and key_end is 5, so two characters from position 2
    // give id. Escapes stay in, for key_is to decode.
    std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return;
    at = skip_space(text, at + 1);
    std::size_t value_end = skip_value(text, at);
    visit(key, text.substr(at, value_end - at));
    at = skip_space(text, value_end);
    if (at >= text.size() || text[at] != ',') return;
    ++at;
  }
}

// A key as it reads: a literal with escapes is decoded.
bool key_is(std::string_view raw, std::string_view name) {
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  std::string literal;
  literal.reserve(raw.size() + 2);
  literal.append(1, '"').append(raw).append(1, '"');
  auto decoded = base::parse(literal);
  return decoded && json::as_text(*decoded) == name;
}

}  // namespace

std::optional<response> decode_line(std::string_view line) {
  auto parsed = base::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::value& frame = *parsed;
  response decoded;
  // False only for a member that is present but not text. A missing type leaves the string empty,
  // and handle_line then does nothing with the line.
  auto text = [&](std::string_view key, std::string& into) {
    const json::value* member = json::member(frame, key);
    if (!member) return true;
    auto value = json::as_text(*member);
    if (!value) return false;
    into = *value;
    return true;
  };
  if (!text("type", decoded.type) || !text("event", decoded.event)) return std::nullopt;
  if (const json::value* id = json::member(frame, "id")) {
    auto number = json::as_uint(*id);
    if (!number) return std::nullopt;
    decoded.id = *number;
  }
  if (const json::value* error = json::member(frame, "error")) {
    // Kept apart from the text: an error of null sets this but leaves error empty, which
    // handle_line answers with kMalformed.
    decoded.has_error = true;
    if (auto value = json::as_text(*error)) decoded.error = std::string(*value);
  }
  if (json::member(frame, "result") || json::member(frame, "payload")) {
    visit_members(line, [&](std::string_view key, std::string_view raw) {
      if (key_is(key, "result"))
        decoded.result = raw;
      else if (key_is(key, "payload"))
        decoded.payload = raw;
    });
  }
  return decoded;
}

}  // namespace host::link
