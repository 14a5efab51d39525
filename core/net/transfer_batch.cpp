#include "core/net/transfer_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/base/runtime.h"
#include "core/base/shared_flush.h"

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

// The answers of one batch that go to one executor.
struct Answers {
  boost::asio::any_io_executor to;
  std::vector<std::unique_ptr<BatchWork>> works;
};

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
    std::vector<int> files(batch.size(), -1);
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (const int file = batch[i]->first(); file >= 0) {
        files[i] = file;
        written.push_back(file);
      }
    const std::vector<bool> flushed = net::flush_file_systems(written);
    std::vector<Answers> answers;
    for (std::size_t i = 0, w = 0; i < batch.size(); ++i) {
      auto to = batch[i]->second(files[i] >= 0 && flushed[w++]);
      if (!to) continue;
      auto same = std::find_if(answers.begin(), answers.end(),
                               [&](const Answers& a) { return a.to == to; });
      if (same == answers.end()) same = answers.insert(answers.end(), Answers{std::move(to), {}});
      same->works.push_back(std::move(batch[i]));
    }
    for (Answers& group : answers) {
      boost::asio::post(group.to, [works = std::move(group.works)] {
        for (const auto& work : works) work->answer();
      });
    }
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

#ifdef __linux__
namespace {

std::atomic<detail::FileSystemFlush> file_system_flush{&::syncfs};

// The flushes of one file system: rounds are numbered; a caller whose
// writes are done takes the next number and is served by the first round
// that begins after that, its own or one that another caller leads.
struct FlushRounds {
  dev_t device{};
  unsigned long long asked = 0;    // numbers handed out
  unsigned long long covered = 0;  // every number up to this one is flushed
  // The numbers of failed rounds, kept for callers that wake after further rounds.
  std::vector<std::pair<unsigned long long, unsigned long long>> failed;
  bool running = false;

  bool served(unsigned long long number) const {
    return std::none_of(failed.begin(), failed.end(), [&](const auto& round) {
      return round.first <= number && number <= round.second;
    });
  }
};

// Failed rounds remembered per file system: far more than the callers that
// can sleep through rounds (the pool's threads).
constexpr std::size_t kFailedRounds = 256;

struct Flushes {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<FlushRounds> devices;
};

Flushes& flushes() {
  // Lives to the very end: pool threads may still use it while statics go.
  static auto* instance = new Flushes;
  return *instance;
}

// Whether a flush of the file system of `file` (on `device`) that began
// after this call covers it.
bool flush_shared(dev_t device, int file) {
  auto& all = flushes();
  std::unique_lock lock(all.mutex);
  auto found = std::find_if(all.devices.begin(), all.devices.end(),
                            [&](const FlushRounds& r) { return r.device == device; });
  if (found == all.devices.end()) {
    all.devices.push_back(FlushRounds{.device = device});
    found = all.devices.end() - 1;
  }
  const std::size_t at = static_cast<std::size_t>(found - all.devices.begin());
  const unsigned long long mine = ++all.devices[at].asked;
  for (;;) {
    FlushRounds& rounds = all.devices[at];
    if (rounds.covered >= mine) return rounds.served(mine);
    if (!rounds.running) {
      rounds.running = true;
      const unsigned long long from = rounds.covered + 1, to = rounds.asked;
      lock.unlock();
      const bool ok = file_system_flush.load()(file) == 0;
      lock.lock();
      FlushRounds& after = all.devices[at];
      after.running = false;
      after.covered = to;
      if (!ok) {
        if (after.failed.size() >= kFailedRounds) after.failed.erase(after.failed.begin());
        after.failed.emplace_back(from, to);
      }
      all.done.notify_all();
      continue;
    }
    all.done.wait(lock);
  }
}

}  // namespace

detail::FileSystemFlush detail::replace_file_system_flush(FileSystemFlush flush) {
  return file_system_flush.exchange(flush);
}
#endif

std::vector<bool> flush_file_systems(const std::vector<int>& files) {
  std::vector<bool> on_disk(files.size(), false);
#ifdef __linux__
  std::vector<std::pair<dev_t, bool>> flushed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat status {};
    if (::fstat(files[i], &status) != 0) continue;
    // A user-space file system may answer the shared flush without
    // flushing anything: its files are flushed one by one.
    if (!base::shared_flush_holds(files[i])) continue;
    auto seen = std::find_if(flushed.begin(), flushed.end(),
                             [&](const auto& f) { return f.first == status.st_dev; });
    if (seen == flushed.end()) {
      flushed.emplace_back(status.st_dev, flush_shared(status.st_dev, files[i]));
      seen = flushed.end() - 1;
    }
    on_disk[i] = seen->second;
  }
#endif
  return on_disk;
}

}  // namespace net
