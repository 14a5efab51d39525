/*
 * Keeps a property list domain in memory between a whole-file read and a whole-file replacement. A
 * successful synchronize() must come first: until then, and after a failed one, copy_all() gives
 * nothing and set_value() does nothing. set_value() changes the copy in memory before writing, so
 * copy_all() shows the new value even if the write failed; only another synchronize() tells what
 * the file holds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/dock_preferences.h"

namespace platform {

namespace {

// A domain larger than this is not the Dock's.
constexpr off_t kMaxDomainBytes = 64 * 1024 * 1024;

std::optional<std::string> read_bounded(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  // Checked before the buffer is allocated, so the size is that of a regular file and within the
  // bound.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxDomainBytes) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    // A file that shrank while being read ends the loop early and counts as unreadable, not as a
    // shorter domain.
    if (done == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

bool write_replacing(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::path temporary = file;
  // The temporary file lies in the same folder because rename() replaces a file in one step only
  // within a file system.
  temporary += ".writing-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // The bytes are flushed before the rename, so that a crash does not leave the final name on
  // unwritten data.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  // close() stands on the left so that it runs even when `ok` is already false.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

bool DockPreferencesFile::synchronize() {
  if (before_synchronize) before_synchronize(synchronized_);
  ++synchronized_;
  // Cleared before reading, so a failure leaves no stale domain behind.
  domain_.reset();
  std::optional<std::string> bytes = read_bounded(file_);
  if (!bytes) return false;
  Expected<plist::Value> value = plist::parse(*bytes);
  if (!value || !value->dictionary()) return false;
  domain_ = std::move(*value->dictionary());
  return true;
}

std::optional<plist::Dictionary> DockPreferencesFile::copy_all() {
  return domain_;
}

void DockPreferencesFile::set_value(std::string_view key, const plist::Value& value) {
  if (!domain_) return;
  plist::put(*domain_, key, value);
  Expected<std::string> bytes = plist::to_binary(plist::Value{*domain_});
  if (bytes) write_replacing(file_, *bytes);
}

}  // namespace platform
