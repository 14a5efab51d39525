/*
 * Converts strings between standard UTF-8 and the form that NBT stores. Going out, each character
 * becomes one or two 16-bit units and each unit one to three bytes. Coming back, units are taken
 * off the input one at a time, a high surrogate is joined with the low one behind it, and the
 * result is encoded again. Reading has no failure result: bad input costs a replacement character
 * and the loop goes on.
 */
#include "core/worlds/modified_utf8.h"

#include <cstdint>

#include "core/base/utf8.h"

namespace worlds {
namespace {

// Standard UTF-8 encoder for the reading direction. It does not check for surrogates, so the
// caller sorts them out first. U+20AC takes the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u <= 0x7F) {
    out.push_back(static_cast<char>(u));
  } else if (u <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

struct Unit {
  std::uint32_t value = 0;  // a UTF-16 unit, or a whole character of four bytes
  std::size_t length = 1;
  bool valid = false;
};

// One unit of Java's decoder: one to three bytes, overlong forms (the NUL of
// C0 80) accepted as Java does.
Unit unit_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  // `at` must lie inside `bytes`: the subtraction is unsigned and the lead byte is read without a
  // further check.
  const std::size_t left = bytes.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  if ((lead & 0xE0) == 0xC0 && left >= 2 && continuation(byte(1)))
    return {static_cast<std::uint32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  // Surrogates pass here like other units: ED A0 BD gives 0xD83D. Pairing is left to the caller.
  if ((lead & 0xF0) == 0xE0 && left >= 3 && continuation(byte(1)) && continuation(byte(2)))
    return {static_cast<std::uint32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) |
                                       (byte(2) & 0x3F)),
            3, true};
  // The slice ends after four bytes, so the decoder sees this one sequence.
  if ((lead & 0xF8) == 0xF0 && left >= 4) {
    const base::utf8::Decoded plain = base::utf8::decode(bytes.substr(at, 4));
    if (plain.valid && plain.length == 4) return {static_cast<std::uint32_t>(plain.value), 4, true};
  }
  // Invalid with length 1: the caller steps over one byte and tries again at the next. A cut-off
  // E2 82 thus yields two replacement characters.
  return {};
}

bool high(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool low(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string modified_utf8(std::string_view text) {
  std::string out;
  auto unit = [&out](std::uint32_t u) {
    // Zero fails this test and falls to the two-byte branch, which writes C0 80, so the output
    // holds no zero byte.
    if (u >= 1 && u <= 0x7F) {
      out.push_back(static_cast<char>(u));
    } else if (u <= 0x7FF) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::utf8::next(text, i);
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00, and each is written
      // as three bytes.
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

std::string utf8_from_modified(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Unit first = unit_at(bytes, i);
    i += first.length;
    // A low surrogate in first place has no high one before it, since a proper pair is consumed
    // whole below.
    if (!first.valid || low(first.value)) {
      append(out, U'\uFFFD');
      continue;
    }
    if (!high(first.value)) {
      append(out, static_cast<char32_t>(first.value));
      continue;
    }
    // At the end of the input the default Unit is invalid, so a trailing high surrogate takes the
    // lone branch.
    const Unit second = i < bytes.size() ? unit_at(bytes, i) : Unit{};
    if (!second.valid || !low(second.value)) {
      append(out, U'\uFFFD');  // the lone high surrogate; what follows is read on its own
      continue;
    }
    // The second unit is consumed only once the pair is certain. D83D DE00 then gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600.
    i += second.length;
    append(out, static_cast<char32_t>(0x10000 + ((first.value - 0xD800) << 10) +
                                      (second.value - 0xDC00)));
  }
  return out;
}

}  // namespace worlds
