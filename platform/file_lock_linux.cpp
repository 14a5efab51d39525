/*
 * Takes and queries whole-file locks through fcntl's open-file-description commands, with every
 * function describing its range through whole_file.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/file_lock.h"

namespace platform {

namespace {

struct flock whole_file(short type) {
  // Zeroed because these commands fail with EINVAL unless l_pid is 0.
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however the file grows
  return whole;
}

std::error_code lock_whole(int fd, short type) {
  struct flock whole = whole_file(type);
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return {};
  // POSIX lets a conflicting lock be reported as either error, so both become the one callers test
  // for.
  if (errno == EAGAIN || errno == EACCES)
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  return std::error_code(errno, std::generic_category());
}

}  // namespace

std::error_code lock_whole_file(int fd) {
  return lock_whole(fd, F_WRLCK);
}

std::error_code lock_whole_file_shared(int fd) {
  return lock_whole(fd, F_RDLCK);
}

std::error_code wait_for_whole_file(int fd) {
  struct flock whole = whole_file(F_WRLCK);
  if (retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLKW, &whole); }) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

bool whole_file_locked(int fd) {
  struct flock whole = whole_file(F_WRLCK);
  // The kernel sets l_type to F_UNLCK when nothing conflicts, and otherwise describes a
  // conflicting lock.
  return ::fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

}  // namespace platform
