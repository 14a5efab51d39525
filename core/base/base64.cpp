/*
 * Encodes and decodes base64 in two alphabets through one shared encoder and one shared decoder.
 * The public functions choose the alphabet and deal with padding: decode() strips it after
 * checking the length, so the decoder treats "=" like any other foreign character. The reverse
 * tables are computed at compile time from the same strings the encoder indexes, which keeps both
 * directions in step.
 */
#include "core/base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {
namespace {

using Values = std::array<std::int8_t, 256>;

constexpr Values values_of(std::string_view alphabet) {
  Values values{};
  // -1 marks a byte that is no digit; 0 cannot, being the value of "A".
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr Values kStandardValues = values_of(kStandard);
constexpr Values kUrlValues = values_of(kUrl);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                                static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                static_cast<unsigned char>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte "M" (0x4D) gives the values 19 and 16,
    // so "TQ", followed by "==" when padded.
    std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    if (rest == 2)
      out.push_back(alphabet[(group >> 6) & 63]);
    else if (pad)
      out.push_back('=');
    if (pad) out.push_back('=');
  }
  return out;
}

// `text` holds only digits; its last group may be short (2 or 3 digits).
std::optional<std::string> decode_digits(std::string_view text, const Values& values) {
  // A lone last digit carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::size_t digits = std::min<std::size_t>(4, text.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::int8_t value = 0;
      if (i < digits) {
        value = values[static_cast<unsigned char>(text[at + i])];
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (digits == 2) {
      // Two digits carry 12 bits, 8 of them the byte, and the other four must be zero. "TQ"
      // passes; "TR" would yield the same byte and is refused, so each byte string has one
      // spelling.
      if ((group & 0xffff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(group >> 8));
    if (digits == 3) {
      // Three digits carry 18 bits for two bytes, which leaves two that must be zero.
      if ((group & 0xff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(group));
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode_with(bytes, kStandard, true);
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a nonzero multiple of four here, so size() - 2 is a valid index. At most two "="
  // are taken off; a third stays in the text and fails the table lookup.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return decode_digits(text.substr(0, text.size() - padding), kStandardValues);
}

std::string encode_url(std::string_view bytes) {
  return encode_with(bytes, kUrl, false);
}

std::optional<std::string> decode_url(std::string_view text) {
  return decode_digits(text, kUrlValues);
}

}  // namespace base
