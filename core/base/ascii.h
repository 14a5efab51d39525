#pragma once
// Letter case of the ASCII letters only: names, schemes and loader kinds are
// compared this way, whatever the locale and whatever other bytes they hold.

#include <string>
#include <string_view>

namespace base {

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text);

}  // namespace base
