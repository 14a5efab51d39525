#pragma once
// Runs a Debian tool (openssl, curl, pngcheck) as an independent reader in a
// test: the arguments are passed as they are, no shell is involved.

#include <string>
#include <vector>

namespace test_support {

struct ToolRun {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output
  std::string errors;  // standard error
};

ToolRun run_tool(const std::vector<std::string>& command, const std::string& input = {});

}  // namespace test_support
