#pragma once
// The files a transfer writes beside its target: created fresh, written
// completely, flushed, then renamed over the target or removed.

#include <filesystem>
#include <string_view>

#include "core/state/result.h"

namespace network {

class TransferFile {
 public:
  explicit TransferFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TransferFile();  // closes, and removes the file unless it was moved onto its target
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Creates or truncates the file (mode 0666 before the umask).
  Result<void> create();
  Result<void> write(std::string_view bytes);
  // Flushes to the disk and closes.
  Result<void> sync_and_close();
  // Renames the closed file onto `target`, replacing it.
  Result<void> move_onto(const std::filesystem::path& target);
  // Closes and removes it now, ignoring errors.
  void discard();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool moved_ = false;
};

}  // namespace network
