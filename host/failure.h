#pragma once
// A failure inside the client: its sentence, and whether a time limit is at
// the bottom of it, which the caller of a command is told in other words.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "host/sentences.h"

namespace compat {

struct Failure {
  std::string text;
  bool deadline = false;  // this failure is, or wraps, a deadline expiry

  static Failure timed_out() { return {std::string(kDeadlineExceeded), true}; }
  // `sentence` (ending in "：") followed by `inner`, keeping what it wraps.
  static Failure wrap(std::string_view sentence, Failure inner) {
    return {std::string(sentence) + inner.text, inner.deadline};
  }
  static Failure plain(std::string_view text) { return {std::string(text), false}; }
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(Failure f) {
  return std::unexpected(std::move(f));
}
inline std::unexpected<Failure> failure(std::string_view text) {
  return std::unexpected(Failure::plain(text));
}

}  // namespace compat
