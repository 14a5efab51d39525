/*
 * Frees readers stuck opening a named pipe, and times work that might get stuck that way.
 */
#include "tests/support/named_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace test_support {

bool release_readers(const std::vector<std::filesystem::path>& pipes) {
  bool released = false;
  for (const auto& pipe : pipes) {
    // Without a reader this open fails at once (ENXIO) rather than waiting.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    released = true;
  }
  return released;
}

bool returns_within(std::chrono::milliseconds patience,
                    const std::vector<std::filesystem::path>& pipes,
                    const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(patience) == std::future_status::ready;
  // Released repeatedly, because the work may reach a pipe only later or open several in turn.
  // Work that blocks on anything else keeps this loop going.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    release_readers(pipes);
  runner.join();
  // Rethrows on the caller's thread whatever the work threw.
  done.get();
  return in_time;
}

}  // namespace test_support
