/*
 * Decodes UTF-8 one scalar value at a time and builds the other text helpers on that single
 * decoder. Checking and lossy conversion step by the length the decoder reports, while counting,
 * cutting and trimming step through a reader that moves one byte past bad input. The two walks can
 * therefore disagree on ill-formed text: a lone E2 82 becomes one U+FFFD in the lossy form but
 * counts as two. Lower-casing makes the text well formed first and then goes through ICU's UTF-16
 * strings.
 */
#include "core/base/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace base::utf8 {

Decoded decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};

  // The allowed range of the second byte excludes overlong forms, surrogates
  // and values above U+10FFFF; later bytes are plain continuation bytes.
  std::size_t continuation = 0;
  // These bounds apply to the second byte only. With lead E0 it must be at least A0, so E0 80 80
  // is rejected after one byte.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t i = 1; i <= continuation; ++i) {
    // Here i equals the bytes accepted so far, so a failure never swallows the byte that broke the
    // sequence; that byte is decoded afresh as a possible lead.
    if (i >= text.size()) return {0, i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return {0, i, false};
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, continuation + 1, true};
}

bool valid(std::string_view text) {
  while (!text.empty()) {
    const Decoded next = decode(text);
    if (!next.valid) return false;
    text.remove_prefix(next.length);
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded next = decode(text);
    if (next.valid)
      out.append(text.substr(0, next.length));
    else
      out.append("\xEF\xBF\xBD");
    text.remove_prefix(next.length);
  }
  return out;
}

char32_t next(std::string_view text, std::size_t& position) {
  const Decoded decoded = decode(text.substr(position));
  if (!decoded.valid) {
    ++position;
    return 0xFFFD;
  }
  position += decoded.length;
  return decoded.value;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next(text, i);
  return count;
}

std::string_view take(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // A count beyond the end returns the whole text, and the cut never falls inside a valid
  // sequence.
  for (; i < text.size() && count > 0; --count) next(text, i);
  return text.substr(0, i);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = start;
    if (!is_space(next(text, i))) break;
    start = i;
  }
  text.remove_prefix(start);
  // Walk forwards remembering where the last non-space ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The reader has already moved i past the character, so "a b " leaves end at 3 and the inner
    // space survives.
    if (!is_space(next(text, i))) end = i;
  }
  return text.substr(0, end);
}

std::string lower(std::string_view text) {
  const std::string valid_text = lossy(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid_text.data(), static_cast<std::int32_t>(valid_text.size())));
  // The root locale keeps the result independent of the user's; a Turkish default would turn "I"
  // into a dotless i.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace base::utf8
