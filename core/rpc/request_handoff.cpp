#include "core/rpc/request_handoff.h"

#include <boost/asio/post.hpp>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace rpc {
namespace {

// Lets the other hardware thread of the core run while this one only looks.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void RequestHandOff::hand_over(std::vector<Request> batch) {
  if (batch.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      waiting_ = std::move(batch);
    } else {
      for (Request& request : batch) waiting_.push_back(std::move(request));
    }
    if (watchers_ > 0) {
      arrived_.store(true, std::memory_order_release);
      return;
    }
    // A thread still starting the last batch does not hold up this one: it
    // goes to the runtime, where the other thread can start it meanwhile.
    if (posted_) return;
    posted_ = true;
  }
  post_take();
}

void RequestHandOff::post_take() {
  boost::asio::post(io_, [self = shared_from_this()] { self->take(); });
}

bool RequestHandOff::wait_for_more() const {
  if (watch_.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + watch_;
  for (int round = 0;; ++round) {
    if (arrived_.load(std::memory_order_acquire)) return true;
    if (round % 16 == 15 && std::chrono::steady_clock::now() >= until) return false;
    relax();
  }
}

void RequestHandOff::take() {
  std::vector<Request> batch;
  {
    std::lock_guard lock(mutex_);
    posted_ = false;
    batch.swap(waiting_);
  }
  for (;;) {
    if (!batch.empty()) start_(std::move(batch));
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        batch.swap(waiting_);
        continue;
      }
      if (watch_.count() <= 0) return;
      ++watchers_;
      arrived_.store(false, std::memory_order_relaxed);
    }
    (void)wait_for_more();
    std::lock_guard lock(mutex_);
    --watchers_;
    // Nothing came, or another watcher took it: from here on this thread
    // goes back to the runtime.
    if (waiting_.empty()) return;
    batch.swap(waiting_);
  }
}

}  // namespace rpc
