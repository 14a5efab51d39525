/*
 * Picks the locale name from the environment, reading it afresh on each call.
 */
#include <cstdlib>

#include "platform/system_locale.h"

namespace platform {

std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace platform
