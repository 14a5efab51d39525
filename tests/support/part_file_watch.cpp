/*
 * A background thread rescans the folder with about a millisecond between passes and keeps the
 * highest count in an atomic; peak() ends that thread and returns the figure.
 */
#include "tests/support/part_file_watch.h"

#include <chrono>
#include <string>

namespace fs = std::filesystem;

namespace test_support {

PartFileWatch::PartFileWatch(fs::path folder) : folder_(std::move(folder)) {
  watcher_ = std::thread([this] {
    while (!done_.load()) {
      std::size_t now = 0;
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(folder_, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error))
        now += it->path().filename().string().find(".part-") != std::string::npos;
      if (now > peak_.load()) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

PartFileWatch::~PartFileWatch() {
  (void)peak();
}

std::size_t PartFileWatch::peak() {
  done_ = true;
  // Joining before the read lets the scan under way still count; joinable() makes a second call,
  // or the destructor after one, harmless.
  if (watcher_.joinable()) watcher_.join();
  return peak_.load();
}

}  // namespace test_support
