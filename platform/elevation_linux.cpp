#include <cstdio>
#include <cstdlib>

#include "platform/elevation.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const char* elevator() {
#ifdef KESTROVE_TESTING
  // Test builds never start the system's password prompt.
  if (const char* replacement = std::getenv("KESTROVE_TEST_ELEVATOR"); replacement && *replacement)
    return replacement;
#endif
  return "/usr/bin/pkexec";
}

// Single quotes a POSIX shell reads back unchanged, whatever the bytes.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_word(const fs::path& path) {
  return shell_word(std::string_view(path.native()));
}

std::string shell_word(const std::string& text) {
  return shell_word(std::string_view(text));
}

// A printf format that writes `bytes` exactly: every byte as an octal
// escape, so no byte means anything to the shell or to printf.
std::string octal_format(std::string_view bytes) {
  std::string out = "'";
  for (unsigned char c : bytes) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", c);
    out += escape;
  }
  return out + "'";
}

}  // namespace

SpawnRequest elevated_request(const std::string& command) {
  return SpawnRequest{.program = elevator(), .arguments = {"/bin/sh", "-c", command}};
}

fs::path elevation_copy_folder(std::string_view unique) {
  // /tmp is sticky: a folder the administrator makes there is changed by
  // no one else.
  return fs::path("/tmp") / ("kestrove-elevated-" + std::string(unique));
}

Expected<std::string> confined_elevated_command(const ConfinedElevation& run) {
  auto filter = hard_link_filter_program();
  if (!filter) return std::unexpected(filter.error());
  const std::string folder = shell_word(run.copy_folder);
  const fs::path status = run.copy_folder / "status";
  std::string command = "umask 077\n";
  command += "/bin/mkdir -m 0700 -- " + folder + " || exit 125\n";
  command += "/bin/mkdir -m 0700 -- " + shell_word(status) + " || { /bin/rm -rf -- " + folder +
             "; exit 125; }\n";
  // No link is followed at a copied file's name, a pipe gives no bytes
  // rather than a wait, and nothing past one byte over the size is read.
  for (const CheckedCopy& copy : run.copies)
    command += "/bin/dd if=" + shell_word(copy.source) +
               " of=" + shell_word(run.copy_folder / copy.name) +
               " iflag=nofollow,nonblock,count_bytes count=" + std::to_string(copy.size + 1) +
               " status=none || { /bin/rm -rf -- " + folder + "; exit 125; }\n";
  command += "printf '%s  %s\\n'";
  for (const CheckedCopy& copy : run.copies)
    command += " " + copy.sha256 + " " + shell_word(copy.name);
  command += " | (cd -- " + folder + " && /usr/bin/sha256sum --quiet --strict -c -) || { " +
             "/bin/rm -rf -- " + folder + "; exit 126; }\n";
  const fs::path filter_copy = run.copy_folder / "no-links.bpf";
  command += "printf " + octal_format(*filter) + " > " + shell_word(filter_copy) +
             " || { /bin/rm -rf -- " + folder + "; exit 125; }\n";

  SandboxProfile profile = run.profile;
  profile.readable.push_back(run.copy_folder);
  profile.also_writable.push_back(status);
  profile.no_hard_links = true;
  std::string confined = "/usr/bin/bwrap";
  for (const std::string& argument : sandbox_arguments(profile, 3))
    confined += " " + shell_word(argument);
  confined += " -- /usr/bin/env -i";
  for (const auto& [name, value] : run.environment)
    confined += " " + shell_word(name + "=" + value);
  confined += " /bin/sh " + shell_word(run.copy_folder / run.script) + " " + folder;
  command += confined + " 3< " + shell_word(filter_copy) + "\n";
  command += "result=$?\n/bin/rm -rf -- " + folder + "\nexit \"$result\"\n";
  return command;
}

}  // namespace platform
