#include "core/rpc/arguments.h"

namespace rpc {

std::string invalid_argument(std::string_view key) {
  return std::string(kInvalidArgumentPrefix) + std::string(key);
}

std::string page_invalid_args(std::string_view key, std::string_view command,
                              std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return text;
}

std::string page_missing_key(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string camel_case(std::string_view snake) {
  std::string camel;
  camel.reserve(snake.size());
  bool upper_next = false;
  for (char c : snake) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    if (upper_next && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper_next = false;
    camel += c;
  }
  return camel;
}

const json::value* find_argument(const json::value& arguments, std::string_view key) {
  if (const json::value* found = json::member(arguments, key)) return found;
  return json::member(arguments, camel_case(key));
}

}  // namespace rpc
