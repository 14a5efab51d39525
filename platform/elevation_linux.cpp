#include <cerrno>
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
  profile.process_group.clear();
  std::string confined = "/usr/bin/bwrap";
  const fs::path cap_root = process_cap_root();
  const bool capped = profile.limits.processes > 0;
  if (capped && cap_root.empty()) return std::unexpected(Error{ENOTSUP, "pids"});
  const std::string cap =
      shell_word(cap_root / ("kestrove-run-" + run.copy_folder.filename().string()));
  if (capped) {
    // Only the administrator needs the group, and only the administrator
    // may make one; anyone else is held by the sandbox's own count.
    command += "cap=\n";
    command += "if [ \"$(/usr/bin/id -u)\" -eq 0 ]; then /bin/mkdir -m 0700 -- " + cap +
               " && printf '%s' " + std::to_string(profile.limits.processes) + " > " + cap +
               "/pids.max && cap=" + cap + " || { /bin/rmdir -- " + cap +
               " 2>/dev/null; /bin/rm -rf -- " + folder + "; exit 125; }; fi\n";
    confined = "/bin/sh -c " +
               shell_word(std::string_view(
                   "if [ -n \"$0\" ]; then printf '%s' \"$$\" > \"$0\"/cgroup.procs "
                   "|| exit 125; fi; exec \"$@\"")) +
               " \"$cap\" " + confined;
  }
  for (const std::string& argument : sandbox_arguments(profile, 3))
    confined += " " + shell_word(argument);
  confined += " --";
  for (const std::string& argument : limit_arguments(profile.limits))
    confined += " " + shell_word(argument);
  confined += " /usr/bin/env -i";
  for (const auto& [name, value] : run.environment)
    confined += " " + shell_word(name + "=" + value);
  confined += " /bin/sh " + shell_word(run.copy_folder / run.script) + " " + folder;
  command += confined + " 3< " + shell_word(filter_copy) + "\n";
  command += "result=$?\n";
  command += "[ -e " + shell_word(status / "stopped") + " ] && printf '%s\\n' " +
             shell_word(kStoppedNotice) + " >&2\n";
  if (capped) {
    command += "if [ -n \"$cap\" ]; then\n";
    command += "  /bin/grep -qx 'max [1-9][0-9]*' \"$cap\"/pids.events && printf '%s\\n' " +
               shell_word(kProcessCapNotice) + " >&2\n";
    command += "  for i in 1 2 3 4 5 6 7 8 9 10; do\n";
    command +=
        "    for p in $(/bin/cat \"$cap\"/cgroup.procs); do kill -9 \"$p\"; done "
        "2>/dev/null\n";
    command += "    /bin/rmdir -- \"$cap\" 2>/dev/null && break; /bin/sleep 0.1\n";
    command += "  done\nfi\n";
  }
  command += "/bin/rm -rf -- " + folder + "\nexit \"$result\"\n";
  return command;
}

}  // namespace platform
