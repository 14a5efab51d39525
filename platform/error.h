#pragma once
// The one error of the platform layers: the system's error number when
// there is one, and what failed. Callers turn it into their own sentence.

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  int code = 0;      // an errno value; 0 when no system call failed
  std::string what;  // what failed, in the layer's words; may be empty

  // `what`, the system's text for `code`, or both joined by ": ".
  std::string text() const;
};

template <class T = void>
using Expected = std::expected<T, Error>;

// The system's description of an error number followed by " (os error N)",
// the form every user-facing system failure takes.
std::string os_error_text(int code);

// The current errno, with what failed (if anything more is to be said).
std::unexpected<Error> last_error(std::string what = {});

// A failure with no system error behind it.
std::unexpected<Error> failure(std::string what);

}  // namespace platform
