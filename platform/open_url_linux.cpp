#include <cstdlib>
#include <string>

#include "platform/open_url.h"
#include "platform/spawn.h"

namespace platform {

int open_url(std::string_view url) {
  const char* opener = "xdg-open";
#ifdef KESTROVE_TESTING
  // The same watch point as for paths: tests see what would be opened.
  if (const char* replacement = std::getenv("KESTROVE_TEST_OPENER"); replacement && *replacement)
    opener = replacement;
#endif
  auto started = spawn({.program = opener, .arguments = {std::string(url)}});
  if (!started) return started.error().code;
  reap_in_background(started->pid);
  return 0;
}

}  // namespace platform
