#include "core/net/transfer_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/net/transfer_batch.h"
#include "platform/file_descriptor.h"

namespace net {
namespace fs = std::filesystem;
namespace {

// Flushes the closed file at `path` on its own.
Result<void> flush_one(const std::string& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(base::last_os_error());
  if (::fsync(file.get()) != 0) return fail(base::last_os_error());
  return {};
}

Result<void> rename_onto(const std::string& file, const std::string& target) {
  if (::rename(file.c_str(), target.c_str()) != 0) {
    std::string text = base::last_os_error();
    ::unlink(file.c_str());
    return fail(std::move(text));
  }
  return {};
}

}  // namespace

TransferShare::TransferShare(std::size_t connections)
    : connections_(std::max<std::size_t>(1, connections)) {}

TransferShare::~TransferShare() {
  for (const Held& held : held_) ::unlink(held.file.c_str());
}

boost::asio::awaitable<base::AsyncSemaphore::Permit> TransferShare::connection() {
  if (auto free = connections_.try_acquire(); free.owns()) co_return free;
  co_return co_await connections_.acquire();
}

Result<void> TransferShare::settle(const fs::path& file, const fs::path& target, dev_t device) {
  {
    // It waits under its temporary name: a rename of its own would cost as
    // much again as the one onto its target, for nothing a crash needs.
    std::lock_guard lock(mutex_);
    if (!placed_) {
      held_.push_back(Held{file.native(), target.native(), device});
      return {};
    }
  }
  if (auto flushed = flush_one(file.native()); !flushed) {
    ::unlink(file.c_str());
    return flushed;
  }
  return rename_onto(file.native(), target.native());
}

Result<void> TransferShare::place() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    placed_ = true;
    held.swap(held_);
  }
  std::optional<std::string> first_failure;
  auto failed = [&first_failure](std::string text) {
    if (!first_failure) first_failure = std::move(text);
  };

  // One flush per file system, given any file on it; a file system whose
  // flush does not hold (or failed) has its files flushed one by one. Each
  // file's system was told when it was settled: asking it again by path
  // would walk every held file's path once more.
  std::vector<bool> ready(held.size(), false);
  std::vector<std::pair<dev_t, bool>> flushed;
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto seen = std::find_if(flushed.begin(), flushed.end(),
                             [&](const auto& device) { return device.first == held[i].device; });
    if (seen == flushed.end()) {
      bool on_disk = false;
      platform::FileDescriptor file(::open(held[i].file.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat status {};
      // Only a flush of the file system the file was settled on stands for it.
      if (file.valid() && ::fstat(file.get(), &status) == 0 && status.st_dev == held[i].device)
        on_disk = net::flush_file_systems({file.get()}).front();
      flushed.emplace_back(held[i].device, on_disk);
      seen = flushed.end() - 1;
    }
    if (seen->second) {
      ready[i] = true;
    } else if (auto own = flush_one(held[i].file); own) {
      ready[i] = true;
    } else {
      failed(std::move(own).error());
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!ready[i]) {
      ::unlink(held[i].file.c_str());
      continue;
    }
    if (auto renamed = rename_onto(held[i].file, held[i].target); !renamed)
      failed(std::move(renamed).error());
  }
  if (first_failure) return fail(std::move(*first_failure));
  return {};
}

}  // namespace net
