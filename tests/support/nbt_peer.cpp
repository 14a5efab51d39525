/*
 * Runs a Node script through the shell and collects its standard output, and locates sample files
 * in the package installed beside it.
 */
#include "tests/support/nbt_peer.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>

namespace test_support {
namespace {

const std::filesystem::path kPeerDir = KESTROVE_NBT_PEER_DIR;

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::optional<std::string> nbt_peer(const std::vector<std::string>& arguments) {
  std::string command = "node " + shell_quoted((kPeerDir / "peer.js").string());
  for (const auto& argument : arguments) command += " " + shell_quoted(argument);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Output is read to its end before pclose waits for the child, which could otherwise block on a
  // full pipe.
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = ::pclose(pipe);
  // Death by a signal counts as failure too; a successful run that prints nothing gives an empty
  // string, not nullopt.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::filesystem::path nbt_peer_sample(std::string_view name) {
  return kPeerDir / "node_modules" / "prismarine-nbt" / "sample" / std::string(name);
}

}  // namespace test_support
