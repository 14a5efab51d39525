/*
 * Writes a file under its own path and renames it over a target. The descriptor and the settled
 * flag carry the state between calls: create, write, one of the two closes, then the move. A file
 * not settled by the time the object goes is unlinked.
 */
#include "core/net/transfer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/base/paths.h"

namespace net {
namespace {
constexpr std::uint64_t kWritebackStep = 8u << 20;

#ifdef __linux__
bool held_in_memory(const struct statfs& info) {
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}
#endif
}  // namespace

bool on_memory_file_system([[maybe_unused]] int descriptor) {
#ifdef __linux__
  struct statfs info {};
  // A failed lookup answers false, so an unknown file system is treated as one that needs
  // flushing.
  return ::fstatfs(descriptor, &info) == 0 && held_in_memory(info);
#else
  return false;
#endif
}

bool on_memory_file_system([[maybe_unused]] const std::filesystem::path& path) {
#ifdef __linux__
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && held_in_memory(info);
#else
  return false;
#endif
}

TransferFile::~TransferFile() {
  discard();
}

Result<void> TransferFile::create(bool make_folder) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Only a missing folder earns a second open; other errors are reported at once.
  if (fd_ < 0 && errno == ENOENT && make_folder && path_.has_parent_path()) {
    std::error_code made;
    std::filesystem::create_directories(path_.parent_path(), made);
    if (made) return fail(base::fs_error_text(made));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd_ < 0) return fail(base::last_os_error());
  struct stat status {};
  device_ = ::fstat(fd_, &status) == 0 ? status.st_dev : 0;
  written_ = queued_for_disk_ = 0;
  return {};
}

Result<void> TransferFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    written_ += static_cast<std::uint64_t>(written);
  }
#ifdef __linux__
  // With pieces of 3 MiB, the third brings the unqueued bytes to 9 MiB, past the 8 MiB step, and
  // queues them all; the next range starts at 9 MiB. The call starts writeback and promises no
  // durability, so its result is not needed.
  if (written_ - queued_for_disk_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(queued_for_disk_),
                      static_cast<off_t>(written_ - queued_for_disk_), SYNC_FILE_RANGE_WRITE);
    queued_for_disk_ = written_;
  }
#endif
  return {};
}

Result<void> TransferFile::sync_and_close() {
  if (::fsync(fd_) != 0) return fail(base::last_os_error());
  int fd = fd_;
  // Cleared before the close, so a failed close is never repeated on a number the system may have
  // reused. After a failed fsync the descriptor stays set, and discard() closes it.
  fd_ = -1;
  if (::close(fd) != 0) return fail(base::last_os_error());
  return {};
}

Result<void> TransferFile::close_unflushed() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(base::last_os_error());
  return {};
}

Result<void> TransferFile::move_onto(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(base::last_os_error());
  // Set only after the rename succeeded, so a failed move still leaves the file for discard() to
  // remove.
  settled_ = true;
  return {};
}

void TransferFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!settled_) ::unlink(path_.c_str());
  settled_ = true;
}

}  // namespace net
