#include "core/net/transfer_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "core/base/runtime.h"

namespace net::detail {
namespace {

// Pieces one job takes at a time: enough to share one wake-up among the
// transfers of a busy job, few enough that the first of them is answered soon.
constexpr std::size_t kBatch = 32;
// Waiting pieces per running job before another job is started beside it.
constexpr std::size_t kBacklog = 8;

struct Queue {
  std::mutex mutex;
  std::deque<std::unique_ptr<BatchWork>> waiting;
  unsigned running = 0;  // jobs on the pool that take from `waiting`
};

Queue& queue() {
  // Lives to the very end: pool threads may still use it while statics go.
  static auto* instance = new Queue;
  return *instance;
}

unsigned most_jobs() {
  return std::max(1u, base::blocking_threads() / 2);
}

void drain() {
  auto& q = queue();
  std::vector<std::unique_ptr<BatchWork>> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(q.mutex);
      if (q.waiting.empty()) {
        --q.running;
        return;
      }
      while (!q.waiting.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(q.waiting.front()));
        q.waiting.pop_front();
      }
    }
    std::vector<int> written;
    for (auto& work : batch)
      if (const int file = work->first(); file >= 0) written.push_back(file);
    net::flush_file_systems(written);
    for (auto& work : batch) work->second();
  }
}

}  // namespace

void submit(std::unique_ptr<BatchWork> work) {
  auto& q = queue();
  bool start = false;
  {
    std::lock_guard lock(q.mutex);
    q.waiting.push_back(std::move(work));
    if (q.running == 0 || (q.waiting.size() > kBacklog * q.running && q.running < most_jobs())) {
      ++q.running;
      start = true;
    }
  }
  if (start) boost::asio::post(base::blocking_pool(), drain);
}

}  // namespace net::detail

namespace net {

void flush_file_systems(const std::vector<int>& files) {
#ifdef __linux__
  std::vector<dev_t> flushed;
  for (int file : files) {
    struct stat status {};
    if (::fstat(file, &status) != 0) continue;
    if (std::find(flushed.begin(), flushed.end(), status.st_dev) != flushed.end()) continue;
    flushed.push_back(status.st_dev);
    // A failure here is found again by the file's own flush, which reports it.
    (void)::syncfs(file);
  }
#else
  (void)files;
#endif
}

}  // namespace net
