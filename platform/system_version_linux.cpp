/*
 * Reports a fixed 13.0.0, unless a testing build finds a version in the environment; there "12"
 * gives 12.0.0 and text without a leading number 0.0.0.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/system_version.h"

namespace platform {

SystemVersion system_version() {
#ifdef KESTROVE_TESTING
  if (const char* given = std::getenv("KESTROVE_TEST_SYSTEM_VERSION"); given && *given) {
    SystemVersion version;
    if (std::sscanf(given, "%d.%d.%d", &version.major, &version.minor, &version.patch) >= 1)
      return version;
    return {};
  }
#endif
  return {.major = 13, .minor = 0, .patch = 0};
}

}  // namespace platform
