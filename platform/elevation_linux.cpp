#include <cstdlib>

#include "platform/elevation.h"

namespace platform {
namespace {

const char* elevator() {
#ifdef KESTROVE_TESTING
  // Test builds never start the system's password prompt.
  if (const char* replacement = std::getenv("KESTROVE_TEST_ELEVATOR"); replacement && *replacement)
    return replacement;
#endif
  return "/usr/bin/pkexec";
}

}  // namespace

SpawnRequest elevated_request(const std::string& command) {
  return SpawnRequest{.program = elevator(), .arguments = {"/bin/sh", "-c", command}};
}

}  // namespace platform
