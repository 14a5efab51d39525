#include "core/rpc/arguments.h"

namespace rpc {

std::string invalid_argument(std::string_view key) {
  return std::string(kInvalidArgumentPrefix) + std::string(key);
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

const nlohmann::json* find_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  if (auto found = arguments.find(key); found != arguments.end()) return &*found;
  if (auto found = arguments.find(camel_case(key)); found != arguments.end()) return &*found;
  return nullptr;
}

}  // namespace rpc
