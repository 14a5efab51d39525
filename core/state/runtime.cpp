/*
 * Sizes the shared pool at twice the hardware threads, clamped to 4 to 64, so an unknown count of
 * 0 gives 4.
 */
#include "core/state/runtime.h"

#include <algorithm>
#include <thread>

namespace runtime {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(
      std::clamp<unsigned>(std::thread::hardware_concurrency() * 2, 4, 64));
  return pool;
}

}  // namespace runtime
