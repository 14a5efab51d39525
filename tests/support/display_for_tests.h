#pragma once
// Window tests need a display of their own: a test program started without
// one (as ctest starts it) runs itself again under `script`
// (tests/support/on-display). Listing the tests needs none. Called while
// the program's statics are made, before main.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace test_support {

inline bool run_on_own_display(const char* script) {
  if (std::getenv("KESTROVE_ON_DISPLAY")) return true;
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(script));
  std::vector<char> self(4096);
  ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return false;
  arguments.push_back(self.data());
  // The arguments as ctest gave them, from /proc/self/cmdline (main has not run yet).
  static std::vector<char> line(65536);
  FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
  if (!cmdline) return false;
  std::size_t size = std::fread(line.data(), 1, line.size() - 1, cmdline);
  std::fclose(cmdline);
  bool first = true;
  for (std::size_t at = 0; at < size; at += std::strlen(line.data() + at) + 1) {
    if (first) {
      first = false;
      continue;
    }
    if (std::strcmp(line.data() + at, "--gtest_list_tests") == 0) return true;
    arguments.push_back(line.data() + at);
  }
  arguments.push_back(nullptr);
  ::setenv("KESTROVE_ON_DISPLAY", "1", 1);
  ::execv(script, arguments.data());
  return false;
}

}  // namespace test_support
