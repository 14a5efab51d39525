/*
 * Multiplies a pause by an environment factor when the testing macro is defined.
 */
#include "core/base/pacing.h"

#include <cstdlib>

namespace base {

std::chrono::milliseconds paced(std::chrono::milliseconds pause) {
#ifdef KESTROVE_TESTING
  if (const char* scale = std::getenv("KESTROVE_TEST_PACING"); scale && *scale) {
    char* end = nullptr;
    const double factor = std::strtod(scale, &end);
    // A non-number or out-of-range factor is ignored; 0.5 makes 250 ms 125.
    if (end != scale && factor >= 0 && factor <= 1)
      return std::chrono::milliseconds(static_cast<long long>(pause.count() * factor));
  }
#endif
  return pause;
}

}  // namespace base
