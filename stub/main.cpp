// vantlock: the application's entry. It picks the user interface by the
// system's version and becomes it, from its own folder, with the player's
// arguments unchanged.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system_version.h"

namespace {

constexpr std::size_t kPathBuffer = 1024;

}  // namespace

int main(int argc, char** argv) {
  char own[kPathBuffer] = {};
  ssize_t length = ::readlink("/proc/self/exe", own, sizeof(own));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(own)) return 1;
  own[length] = '\0';
  // realpath writes at most PATH_MAX bytes; the result must still fit the buffer.
  char resolved_buffer[PATH_MAX] = {};
  if (!::realpath(own, resolved_buffer) || std::strlen(resolved_buffer) >= kPathBuffer) return 1;
  std::string resolved = resolved_buffer;
  std::string folder = resolved.substr(0, resolved.rfind('/'));

  bool host = platform::system_version().major >= 13;
  std::string target = folder + (host ? "/kestrove-quon" : "/kestrove-quon-core");
  if (host) {
    ::unsetenv("KESTROVE_LEGACY_GUI");
    ::setenv("KESTROVE_CANONICAL_HOST_EXE", resolved.c_str(), 1);
  } else {
    ::unsetenv("KESTROVE_HOST_EXE");
    ::unsetenv("KESTROVE_HOST_PID");
    ::setenv("KESTROVE_LEGACY_GUI", "1", 1);
  }

  std::vector<char*> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.push_back(nullptr);
  arguments[0] = target.data();
  arguments.push_back(nullptr);
  ::execv(target.c_str(), arguments.data());
  std::fprintf(stderr, "Kestrove could not start: %s\n", std::strerror(errno));
  return 1;
}
