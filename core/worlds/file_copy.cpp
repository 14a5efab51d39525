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
#include <vector>

#include "core/base/sentences.h"
#include "core/worlds/save_files.h"
#include "core/worlds/world_export_data.h"
#include "platform/file_descriptor.h"

namespace worlds {
namespace {

namespace fs = std::filesystem;

// Large enough that the kernel streams at the disk's pace, small enough that
// a cancel is seen within a few milliseconds.
constexpr std::size_t kKernelPiece = 8 * 1024 * 1024;

// A destination whose bytes are all written and whose flush is still owed.
struct Written {
  platform::FileDescriptor out;
  fs::path destination;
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

}  // namespace

Result<void> copy_one(const fs::path& source, const fs::path& destination,
                      const base::CancelFlag& cancel) {
  std::vector<char> buffer;
  KS_TRY_ASSIGN(Written written, write_copy({source, destination}, buffer, cancel));
  return settle(written);
}

Result<void> copy_all(std::span<const Item> items, const base::CancelFlag& cancel,
                      const Progress& progress, unsigned workers) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t copied = 0;
    unsigned running = 0;
    std::optional<std::string> error;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
  } shared;

  auto record = [&](Result<void> outcome) {
    std::lock_guard guard(shared.mutex);
    if (outcome)
      ++shared.copied;
    else if (!shared.error)
      shared.error = outcome.error();
    if (!outcome) shared.stop = true;
    shared.changed.notify_all();
  };
  // Each worker flushes its previous file after it has copied the next one,
  // so the disk writes the one while the kernel copies the other.
  auto work = [&] {
    std::vector<char> buffer;
    std::optional<Written> owed;
    auto settle_owed = [&] {
      if (!owed) return;
      record(settle(*owed));
      owed.reset();
    };
    try {
      while (!shared.stop) {
        const std::size_t index = shared.next.fetch_add(1);
        if (index >= items.size()) break;
        Result<Written> written = write_copy(items[index], buffer, cancel);
        if (!written) {
          record(fail(written.error()));
          break;
        }
        settle_owed();
        owed = std::move(*written);
      }
      settle_owed();
    } catch (const std::exception& error) {
      // Out of memory, most likely: the run ends like any failed copy.
      if (owed) discard(*owed);
      record(fail(error.what()));
    }
    std::lock_guard guard(shared.mutex);
    --shared.running;
    shared.changed.notify_all();
  };

  const unsigned count = static_cast<unsigned>(
      std::min<std::size_t>(std::max(workers, 1U), std::max<std::size_t>(items.size(), 1)));
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < count; ++i) {
    {
      std::lock_guard guard(shared.mutex);
      ++shared.running;
    }
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      std::lock_guard guard(shared.mutex);
      --shared.running;
      break;
    }
  }
  if (threads.empty()) {  // no thread to spare: the calling one copies alone
    {
      std::lock_guard guard(shared.mutex);
      ++shared.running;
    }
    work();
  }

  std::size_t told = 0;
  std::unique_lock lock(shared.mutex);
  for (;;) {
    shared.changed.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return shared.running == 0 || shared.copied != told; });
    if (shared.copied != told) {
      told = shared.copied;
      if (progress) {
        lock.unlock();
        progress(told, items.size());
        lock.lock();
      }
    }
    if (shared.running == 0 && shared.copied == told) break;
  }
  lock.unlock();
  threads.clear();
  if (shared.error) return fail(*shared.error);
  return worlds::world_export_data::cancelled(cancel);
}

}  // namespace worlds
