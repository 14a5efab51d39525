#pragma once
// Whole-text decimal numbers as the system's files, arguments and addresses
// spell them: no spaces, no exponent, no fraction, and none for a text that
// holds anything else or a value the type cannot hold.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace base {

// Digits only, at least one, leading zeros allowed.
template <std::integral T>
std::optional<T> parse_digits(std::string_view text) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One optional sign and then digits: "+" for any type, "-" for a signed one.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) return parse_digits<T>(text.substr(1));
  if (!text.starts_with('-')) return parse_digits<T>(text);
  if constexpr (std::unsigned_integral<T>) return std::nullopt;
  if (text.size() < 2 || text[1] == '-' || text[1] == '+') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace base
