/*
 * Writes an argument list as quoted text and splits old argument text back into a list; the two
 * functions share nothing. The writer escapes byte by byte, so other UTF-8 text passes unchanged,
 * while the splitter works character by character because its white space may be several bytes
 * long.
 */
#include "core/game/launch/argument_files.h"

#include <optional>

#include "core/base/utf8.h"

namespace game::launch {

std::string argument_file(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += '"';
    for (char c : argument) {
      switch (c) {
        case '\\':
          text += "\\\\";
          break;
        case '"':
          text += "\\\"";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        default:
          text += c;
      }
    }
    text += "\"\n";
  }
  return text;
}

Result<std::vector<std::string>> legacy_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::optional<char> open_quote;
  // Tells an empty quoted argument from no argument at all: `a '' b` gives three arguments, while
  // doubled spaces add none.
  bool started = false;
  std::string current;
  while (!text.empty()) {
    const base::utf8::Decoded decoded = base::utf8::decode(text);
    const std::string_view piece = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    if (open_quote) {
      if (piece.size() == 1 && piece[0] == *open_quote)
        open_quote.reset();
      else
        current += piece;
      continue;
    }
    if (piece == "\"" || piece == "'") {
      open_quote = piece[0];
      started = true;
    } else if (decoded.valid && base::utf8::is_space(decoded.value)) {
      if (started) arguments.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current += piece;
      started = true;
    }
  }
  // A quote still open at the end fails the whole split, so no half-read list is returned.
  if (open_quote) return fail(std::string(kLegacyQuoteOpen));
  if (started) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace game::launch
