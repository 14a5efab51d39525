/*
 * Decodes UTF-8 strictly and builds counting, cutting, trimming and repair on that one decoder.
 * `sequence_length` judges the bytes at a position; `next` turns its verdict into a character and
 * moves on, by one byte for a bad one, so the loops over `next` end. The views returned by `take`
 * and `trim` point into the caller's text. `lossy` uses the same decoder but groups bad bytes, so
 * it can give fewer replacement characters than `next`.
 */
#include "core/game/unicode_text.h"

namespace unicode_text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at `position`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t position, char32_t& value) {
  // `position` must lie inside the text, since the lead byte is read at once. For € the bytes E2
  // 82 AC build up 0x2, then 0x82, then 0x20AC.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[position + i]); };
  const std::size_t left = text.size() - position;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    value = lead;
    return 1;
  }
  std::size_t size = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and leads from F5 up would pass 0x10FFFF, so none
  // of them is accepted.
  if (lead >= 0xC2 && lead <= 0xDF)
    size = 2, value = lead & 0x1F, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF)
    size = 3, value = lead & 0x0F, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4)
    size = 4, value = lead & 0x07, min = 0x10000;
  else
    return 0;
  if (left < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // E0 and F0 can still start an overlong form, which `min` catches: E0 80 80 decodes to 0, below
  // 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return size;
}

}  // namespace

char32_t next(std::string_view text, std::size_t& position) {
  char32_t value = 0;
  std::size_t size = sequence_length(text, position, value);
  if (size == 0) {
    ++position;
    return kReplacement;
  }
  position += size;
  return value;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next(text, i);
  return count;
}

std::string_view take(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    next(text, i);
    --count;
  }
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
    char32_t c = next(text, i);
    if (!is_space(c)) end = i;
  }
  return text.substr(0, end);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t value = 0;
    std::size_t size = sequence_length(bytes, i, value);
    if (size > 0) {
      out.append(bytes.substr(i, size));
      i += size;
      continue;
    }
    // One replacement for the longest prefix of a sequence that could have been valid.
    std::size_t j = i + 1;
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    // A cut-off € (E2 82) is taken whole here and becomes one U+FFFD, where `next` would give two.
    while (j < bytes.size() && j - i < expected) {
      const unsigned char b = static_cast<unsigned char>(bytes[j]);
      unsigned char low = 0x80, high = 0xBF;
      // Only the second byte has narrower bounds: they shut out overlong forms, surrogates and
      // values past 0x10FFFF.
      if (j == i + 1) {
        if (lead == 0xE0)
          low = 0xA0;
        else if (lead == 0xED)
          high = 0x9F;
        else if (lead == 0xF0)
          low = 0x90;
        else if (lead == 0xF4)
          high = 0x8F;
      }
      if (b < low || b > high || lead > 0xF4) break;
      ++j;
    }
    out.append("\xEF\xBF\xBD");
    i = j;
  }
  return out;
}

}  // namespace unicode_text
