#include "platform/web_engine_options.h"

#include <cstdlib>
#include <string>

namespace platform {

void set_web_engine_options() {
  for (const auto& [name, value] : kWebEngineOptions) {
    const std::string key(name);
    // Already our value: the environment is left as it is.
    if (const char* now = std::getenv(key.c_str()); now && value == now) continue;
    ::setenv(key.c_str(), std::string(value).c_str(), 1);
  }
}

bool is_web_engine_option(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const auto& option : kWebEngineOptions)
    if (option.first == name) return true;
  return false;
}

}  // namespace platform
