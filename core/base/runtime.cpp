/*
 * Sizes the blocking pool and creates it once, on the first request, even when several threads ask
 * together.
 */
#include "core/base/runtime.h"

#include <algorithm>
#include <thread>

namespace base {

// 8 hardware threads give 16, 64 give the cap of 64, and an unknown count, reported as 0, gives 4.
unsigned blocking_threads() {
  return std::clamp<unsigned>(std::thread::hardware_concurrency() * 2, 4, 64);
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(blocking_threads());
  return pool;
}

}  // namespace base
