#pragma once
// Watching downloads from the outside: a transfer writes its bytes to a
// "<name>.part-<uuid>" file beside its target until it is complete, so the
// part files below a folder are the transfers under way there. Not so for a
// batch on a disk, whose verified files keep that name until the batch is
// placed: count those where the server sends them.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace test_support {

class PartFileWatch {
 public:
  // Starts counting the part files below `folder`, every millisecond.
  explicit PartFileWatch(std::filesystem::path folder);
  ~PartFileWatch();
  PartFileWatch(const PartFileWatch&) = delete;
  PartFileWatch& operator=(const PartFileWatch&) = delete;

  // Stops watching; the most part files seen at once.
  std::size_t peak();

 private:
  std::filesystem::path folder_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread watcher_;
};

}  // namespace test_support
