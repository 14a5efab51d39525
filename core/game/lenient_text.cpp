/*
 * Decodes bytes that may not be valid UTF-8 without ever failing. lenient_utf8 walks the input by
 * the signed lengths sequence_length returns, copying on a positive one and writing a replacement
 * on a negative one; as the length is never zero, the loop always advances.
 */
#include "core/game/lenient_text.h"

namespace minecraft {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of the maximal
// invalid prefix negated (at least one byte).
int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  // Bounds for the second byte only. They are narrowed for E0 and F0 to exclude overlong forms,
  // for ED to exclude surrogates, and for F4 to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Here k counts the bytes accepted so far, lead included: E2 82 41 fails at k = 2 and returns
    // -2, so 41 is decoded afresh as "A".
    if (i + k >= s.size()) return -k;
    unsigned char c = byte(i + k);
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return need + 1;
}
}  // namespace

std::string lenient_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace minecraft
