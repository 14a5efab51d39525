#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string Error::text() const {
  if (code == 0) return what;
  if (what.empty()) return os_error_text(code);
  return what + ": " + os_error_text(code);
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may or may not be the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::unexpected<Error> last_error(std::string what) {
  return std::unexpected(Error{errno, std::move(what)});
}

std::unexpected<Error> failure(std::string what) {
  return std::unexpected(Error{0, std::move(what)});
}

}  // namespace platform
