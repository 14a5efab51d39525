#pragma once
// The files a transfer writes beside its target: created fresh, written
// completely, flushed, then renamed over the target or removed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/result.h"

namespace net {

class TransferFile {
 public:
  explicit TransferFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TransferFile();  // closes, and removes the file unless it was moved onto its target
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Creates or truncates the file (mode 0666 before the umask). With
  // `make_folder`, a folder that is not there (removed since it was made or
  // seen) is made first.
  Result<void> create(bool make_folder = false);
  // The file system the created file is on.
  dev_t device() const { return device_; }
  // Writes all of `bytes`. Large files start their way to the disk while
  // they are written, so the final flush has little left to wait for.
  Result<void> write(std::string_view bytes);
  // Flushes to the disk and closes.
  Result<void> sync_and_close();
  // Closes without a flush: for a file on a memory file system, where there
  // is no disk to wait for, or one its file system's flush took to the disk.
  Result<void> close_unflushed();
  // Renames the closed file onto `target`, replacing it.
  Result<void> move_onto(const std::filesystem::path& target);
  // Leaves the closed file where it is when this object goes.
  void keep() { settled_ = true; }
  // Closes and removes it now, ignoring errors.
  void discard();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  bool settled_ = false;  // renamed onto its target, or removed
  std::uint64_t written_ = 0;
  std::uint64_t queued_for_disk_ = 0;
};

// Whether the open file `descriptor`, or the folder at `path`, is on a file
// system held in memory (tmpfs, ramfs): writing there never waits for a
// device, and a flush keeps nothing that a crash would otherwise lose.
bool on_memory_file_system(int descriptor);
bool on_memory_file_system(const std::filesystem::path& path);

}  // namespace net
