/*
 * Builds IoError values from errno numbers: a switch sorts the number into a kind, and the text is
 * either the system's own or one the caller supplies.
 */
#include "core/game/java/java_errors.h"

#include <cerrno>

#include "core/base/result.h"

namespace game::java {

namespace {
IoKind kind_of(int errno_value) {
  switch (errno_value) {
    case EACCES:
    case EPERM:
      return IoKind::permission_denied;
    case EROFS:
      return IoKind::read_only_file_system;
    case ENOENT:
      return IoKind::not_found;
    case EINTR:
      return IoKind::interrupted;
    // Unlisted numbers keep their text but share one kind.
    default:
      return IoKind::other;
  }
}
}  // namespace

IoError io_error(int errno_value) {
  return {kind_of(errno_value), base::os_error_text(errno_value)};
}
IoError io_error(int errno_value, std::string text) {
  return {kind_of(errno_value), std::move(text)};
}

}  // namespace game::java
