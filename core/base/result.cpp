/*
 * Leaves the wording to the platform layer; the errno form must be called before another call can
 * overwrite errno.
 */
#include "core/base/result.h"

#include <cerrno>

#include "platform/error.h"

namespace base {

std::string os_error_text(int error_number) {
  return platform::os_error_text(error_number);
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace base
