#pragma once
// A failure inside the client: the core's error type with the kinds the link
// acts on, a time limit at the bottom of it among them.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "host/link/sentences.h"

namespace host::link {

// What a failure inside the link is, beside its sentence.
enum class Why {
  kOther,
  // It is, or wraps, a deadline expiry; the caller is told in other words.
  kDeadline,
  // The link is in use: the change goes to the core instead.
  kBusy,
  // Only the core can make this change.
  kNeedsCore,
};

using Failure = ErrorWithKind<Why>;

inline Failure timed_out() {
  return {std::string(kDeadlineExceeded), Why::kDeadline};
}
// `sentence` (ending in "：") followed by `inner`, keeping what it wraps.
inline Failure wrapped(std::string_view sentence, Failure inner) {
  return {std::string(sentence) + inner.sentence, inner.kind};
}
inline Failure plain(std::string_view text) {
  return {std::string(text), Why::kOther};
}

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(Failure f) {
  return std::unexpected(std::move(f));
}
inline std::unexpected<Failure> failure(std::string_view text, Why why = Why::kOther) {
  return std::unexpected(Failure(std::string(text), why));
}
inline std::unexpected<Failure> failure(const std::string& text, Why why = Why::kOther) {
  return std::unexpected(Failure(text, why));
}

}  // namespace host::link
