#pragma once
// The error model of the whole core: a failure is one user-facing sentence.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

// A failure that also says what kind it is, for a caller that acts on the
// kind (a deadline, a refusal to pass on) and never on the words. It is made
// from a sentence (of the default kind) and turns back into one, so it meets
// plain Results both ways.
template <class Kind>
struct ErrorWithKind {
  std::string sentence;
  Kind kind{};

  ErrorWithKind() = default;
  ErrorWithKind(std::string text, Kind of = Kind{}) : sentence(std::move(text)), kind(of) {}
  operator std::string() const { return sentence; }
  friend bool operator==(const ErrorWithKind& error, std::string_view text) {
    return error.sentence == text;
  }
  template <class Stream>
  friend Stream& operator<<(Stream& out, const ErrorWithKind& error) {
    out << error.sentence;
    return out;
  }
};

template <class T, class Kind>
using ResultWithKind = std::expected<T, ErrorWithKind<Kind>>;

namespace base {

// The operating system's description of an error number followed by
// " (os error N)", the form every user-facing system failure takes.
std::string os_error_text(int error_number);

// The same for the current errno.
std::string last_os_error();

}  // namespace base

#define KS_CONCAT_INNER(a, b) a##b
#define KS_CONCAT(a, b) KS_CONCAT_INNER(a, b)

// Returns the failure of `expr` (a Result of any type) from the enclosing function.
#define KS_TRY(expr)                                            \
  do {                                                          \
    if (auto&& ks_try_result = (expr); !ks_try_result)          \
      return std::unexpected(std::move(ks_try_result).error()); \
  } while (0)

// Declares `decl` from the value of `expr`, or returns its failure.
#define KS_TRY_ASSIGN(decl, expr) KS_TRY_ASSIGN_IMPL(KS_CONCAT(ks_try_value_, __LINE__), decl, expr)
#define KS_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// Coroutine forms of the two above.
#define KS_CO_TRY(expr)                                            \
  do {                                                             \
    if (auto&& ks_try_result = (expr); !ks_try_result)             \
      co_return std::unexpected(std::move(ks_try_result).error()); \
  } while (0)
#define KS_CO_TRY_ASSIGN(decl, expr) \
  KS_CO_TRY_ASSIGN_IMPL(KS_CONCAT(ks_try_value_, __LINE__), decl, expr)
#define KS_CO_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
