/*
 * Decodes UTF-8 strictly, one sequence at a time; the validity check and the lossy copy both step
 * through the text by the length decode() returns, which is at least 1 even on failure.
 */
#include "core/state/utf8.h"

namespace utf8 {

Decoded decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};

  // The allowed range of the second byte excludes overlong forms, surrogates
  // and values above U+10FFFF; later bytes are plain continuation bytes.
  std::size_t continuation = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  // C0 and C1 could only begin overlong forms, so they fall through to the ill-formed case.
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
    if (i >= text.size()) return {0, i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    // The offending byte is not taken: in C3 28 the length is 1 and "(" is decoded next.
    if (byte < low || byte > high) return {0, i, false};
    low = 0x80;
    high = 0xBF;
    // Each byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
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

}  // namespace utf8
