#pragma once

// Whether the main loop a window test drives has ended. A page's answer to
// the click that ends it may never come; the legacy driver, whose window
// layer is the module's own copy, says here when its loop is over.

#include <atomic>
#include <memory>

namespace test_support {

// Set by the legacy driver for as long as it runs; empty otherwise.
inline std::shared_ptr<std::atomic<bool>>& legacy_loop_ended() {
  static std::shared_ptr<std::atomic<bool>> ended;
  return ended;
}

}  // namespace test_support
