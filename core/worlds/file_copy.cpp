#include "core/worlds/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/sentences.h"
#include "core/net/transfer_batch.h"
#include "core/worlds/save_files.h"
#include "core/worlds/world_export_data.h"
#include "platform/file_descriptor.h"

namespace worlds {
namespace {

namespace fs = std::filesystem;

// Large enough that the kernel streams at the disk's pace, small enough that
// a cancel is seen within a few milliseconds.
constexpr std::size_t kKernelPiece = 8 * 1024 * 1024;

// A flush of the file system is shared by the files copied since the last
// one: at least this many files or bytes, unless the copy has ended.
constexpr std::size_t kFlushFiles = 64;
constexpr std::uint64_t kFlushBytes = 64ULL * 1024 * 1024;
// Copied files owed their flush before a worker waits for one: bounds the
// open descriptors and the dirty pages of a run.
constexpr std::size_t kMostOwed = 4 * kFlushFiles;

// A destination whose bytes are all written and whose flush is still owed.
struct Written {
  platform::FileDescriptor out;
  fs::path destination;
  std::uint64_t length = 0;
};

void discard(Written& written) {
  written.out.reset();
  ::unlink(written.destination.c_str());
}

// The copy cannot be done by the kernel between these two files; the bytes
// then go through a buffer of ours.
bool kernel_copy_unavailable(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == EPERM;
}

Result<void> checked_length(std::uint64_t copied, std::uint64_t length) {
  if (copied > length) return fail(std::string(worlds::kSourceGrew));
  if (copied != length) return fail(std::string(worlds::kSourceShrank));
  return {};
}

Result<void> copy_bytes(int in, int out, std::uint64_t length, std::vector<char>& buffer,
                        const base::CancelFlag& cancel) {
  KS_TRY(worlds::world_export_data::cancelled(cancel));
  if (length > 0 && ::ioctl(out, FICLONE, in) == 0) {
    struct stat cloned {};
    if (::fstat(out, &cloned) != 0) return fail(base::last_os_error());
    return checked_length(static_cast<std::uint64_t>(cloned.st_size), length);
  }
  // Files that report no length (those of /proc, for one) are read to their
  // end by us: the kernel's copy may stop at the reported length.
  bool kernel = length > 0;
  std::uint64_t total = 0;
  for (;;) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    if (total > length) return fail(std::string(worlds::kSourceGrew));
    ssize_t got = -1;
    if (kernel) {
      got = platform::retry_on_eintr(
          [&] { return ::copy_file_range(in, nullptr, out, nullptr, kKernelPiece, 0); });
      if (got < 0 && total == 0 && kernel_copy_unavailable(errno)) {
        kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(worlds::kCopyPiece);
      got = platform::retry_on_eintr([&] { return ::read(in, buffer.data(), buffer.size()); });
      if (got > 0 && !platform::write_all(out, {buffer.data(), static_cast<std::size_t>(got)}))
        return fail(base::last_os_error());
    }
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  return checked_length(total, length);
}

// Creates the destination (never over an existing file), copies the bytes
// and starts their write-back; the flush itself is left to `settle`.
Result<Written> write_copy(const Item& item, std::vector<char>& buffer,
                           const base::CancelFlag& cancel) {
  Written written{platform::FileDescriptor(platform::retry_on_eintr([&] {
                    return ::open(item.destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                  0666);
                  })),
                  item.destination};
  if (!written.out.valid()) return fail(base::last_os_error());  // an existing file stays untouched
  auto copy = [&]() -> Result<void> {
    platform::FileDescriptor in(platform::retry_on_eintr(
        [&] { return ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in.valid()) return fail(base::last_os_error());
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return fail(base::last_os_error());
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length > worlds::k64GiB) return fail(std::string(worlds::kFileTooLarge));
    KS_TRY(copy_bytes(in.get(), written.out.get(), length, buffer, cancel));
    written.length = length;
    // Only a hint to begin writing now; a file system without it still
    // gets the full flush in `settle`.
    (void)::sync_file_range(written.out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
  };
  if (auto copied = copy(); !copied) {
    discard(written);
    return fail(copied.error());
  }
  return written;
}

Result<void> settle(Written& written) {
  if (::fsync(written.out.get()) != 0 || !written.out.close()) {
    std::string error = base::last_os_error();
    discard(written);
    return fail(std::move(error));
  }
  return {};
}

// One run of copy_all. Files copied and still owed their flush wait in
// `owed_`; whoever finds enough of them (or the last of them) while no flush
// runs flushes the file system once, then each file's own flush finds it on
// the disk. The files of a batch so share one journal commit instead of one
// each, while the workers go on copying the next ones.
class CopyRun {
 public:
  CopyRun(std::span<const Item> items, const base::CancelFlag& cancel)
      : items_(items), cancel_(cancel) {}

  // Up to `workers` threads copying; with no thread to spare the calling
  // one copies alone before this returns.
  std::vector<std::jthread> start(unsigned workers) {
    const unsigned count = static_cast<unsigned>(
        std::min<std::size_t>(std::max(workers, 1U), std::max<std::size_t>(items_.size(), 1)));
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < count; ++i) {
      {
        std::lock_guard guard(mutex_);
        ++running_;
      }
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        std::lock_guard guard(mutex_);
        --running_;
        break;
      }
    }
    if (threads.empty()) {
      {
        std::lock_guard guard(mutex_);
        ++running_;
      }
      work();
    }
    return threads;
  }

  // The calling thread tells the progress and flushes what the workers
  // leave owed once they are done (or whatever is due while they run),
  // until every file is settled.
  void follow(const Progress& progress) {
    std::size_t told = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return batch_due() || copied_ != told || settled(); });
      if (batch_due()) flush_owed(lock);
      if (copied_ != told) {
        told = copied_;
        if (progress) {
          lock.unlock();
          progress(told, items_.size());
          lock.lock();
        }
      }
      if (settled() && copied_ == told) break;
    }
  }

  // Once the threads are joined: the first failure, or the cancel.
  Result<void> outcome() const {
    if (error_) return fail(*error_);
    return worlds::world_export_data::cancelled(cancel_);
  }

 private:
  void work() {
    std::vector<char> buffer;
    try {
      while (copy_next(buffer)) {
      }
    } catch (const std::exception& error) {
      // Out of memory, most likely: the run ends like any failed copy.
      std::lock_guard guard(mutex_);
      fail_run(error.what());
    }
    std::lock_guard guard(mutex_);
    --running_;
    changed_.notify_all();
  }

  // Copies the next item and leaves it owed its flush; false once none is
  // left or the run has failed.
  bool copy_next(std::vector<char>& buffer) {
    if (stop_) return false;
    const std::size_t index = next_.fetch_add(1);
    if (index >= items_.size()) return false;
    Result<Written> written = write_copy(items_[index], buffer, cancel_);
    std::unique_lock lock(mutex_);
    if (!written) {
      fail_run(written.error());
      changed_.notify_all();
      return false;
    }
    owe(std::move(*written));
    // Too many owed: this worker flushes them, or waits for the flush
    // that runs, so that neither descriptors nor dirty pages pile up.
    while (owed_.size() >= kMostOwed && !batch_due()) changed_.wait(lock);
    if (batch_due()) flush_owed(lock);
    changed_.notify_all();
    return true;
  }

  void owe(Written written) {
    owed_bytes_ += written.length;
    try {
      owed_.push_back(std::move(written));
    } catch (...) {
      discard(written);
      throw;
    }
  }

  bool batch_due() const {
    return !flushing_ && (owed_.size() >= kFlushFiles || owed_bytes_ >= kFlushBytes ||
                          (running_ == 0 && !owed_.empty()));
  }

  bool settled() const { return running_ == 0 && !flushing_ && owed_.empty(); }

  // Takes the owed files and flushes them with the lock let go meanwhile.
  void flush_owed(std::unique_lock<std::mutex>& lock) {
    std::vector<Written> batch = std::move(owed_);
    owed_.clear();
    owed_bytes_ = 0;
    flushing_ = true;
    lock.unlock();
    auto [on_disk, failure] = settle_batch(batch);
    lock.lock();
    flushing_ = false;
    copied_ += on_disk;
    if (failure) fail_run(std::move(*failure));
    changed_.notify_all();
  }

  // One flush of the file systems for the batch, then each file's own; how
  // many are on disk, and the first failure.
  static std::pair<std::size_t, std::optional<std::string>> settle_batch(
      std::vector<Written>& batch) {
    std::size_t settled = 0;
    std::optional<std::string> error;
    try {
      std::vector<int> files;
      files.reserve(batch.size());
      for (const Written& written : batch) files.push_back(written.out.get());
      net::flush_file_systems(files);
      for (Written& written : batch) {
        if (auto done = settle(written); done)
          ++settled;
        else if (!error)
          error = done.error();
      }
    } catch (const std::exception& caught) {
      // Out of memory, most likely: what is not settled yet is removed.
      for (Written& written : batch)
        if (written.out.valid()) discard(written);
      error = caught.what();
    }
    return {settled, std::move(error)};
  }

  void fail_run(std::string error) {
    if (!error_) error_ = std::move(error);
    stop_ = true;
  }

  const std::span<const Item> items_;
  const base::CancelFlag& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Written> owed_;
  std::uint64_t owed_bytes_ = 0;
  bool flushing_ = false;
  std::size_t copied_ = 0;
  unsigned running_ = 0;
  std::optional<std::string> error_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace

Result<void> copy_one(const fs::path& source, const fs::path& destination,
                      const base::CancelFlag& cancel) {
  std::vector<char> buffer;
  KS_TRY_ASSIGN(Written written, write_copy({source, destination}, buffer, cancel));
  return settle(written);
}

Result<void> copy_all(std::span<const Item> items, const base::CancelFlag& cancel,
                      const Progress& progress, unsigned workers) {
  CopyRun run(items, cancel);
  std::vector<std::jthread> threads = run.start(workers);
  run.follow(progress);
  threads.clear();
  return run.outcome();
}

}  // namespace worlds
