#pragma once
// Running one shell command as the system's administrator after the
// system's own prompt for the password. The caller supervises the started
// process: its exit status is the command's (or the prompt's refusal), its
// output the command's.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/sandbox.h"
#include "platform/spawn.h"

namespace platform {

// The request that runs `command` through /bin/sh as administrator; the
// caller chooses streams and group. Test builds use the program named by
// KESTROVE_TEST_ELEVATOR instead of the system's prompt, with the same
// arguments.
SpawnRequest elevated_request(const std::string& command);

// A file the player's user wrote that the administrator's command copies
// before using it, and accepts only with exactly these bytes.
struct CheckedCopy {
  std::filesystem::path source;
  // A plain file name inside the copy folder.
  std::string name;
  std::size_t size = 0;
  // Lower-case hexadecimal SHA-256 of the bytes.
  std::string sha256;
};

struct ConfinedElevation {
  // What the script may read and change. The copy folder is added readable
  // and its "status" folder writable.
  SandboxProfile profile;
  // A folder that does not exist yet (`elevation_copy_folder`).
  std::filesystem::path copy_folder;
  std::vector<CheckedCopy> copies;
  // The copy run as "/bin/sh <copy folder>/<script> <copy folder>".
  std::string script;
  // The script's whole environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Lines the command ends its error output with: the script left a file
// "stopped" in its status folder (its own watchdog ended it), and the run
// reached the profile's bound on processes.
inline constexpr std::string_view kStoppedNotice = "kestrove-elevated: stopped";
inline constexpr std::string_view kProcessCapNotice = "kestrove-elevated: process bound reached";

// Where the copies of a run named `unique` go: a place where only the
// administrator may create the folder's contents once it exists.
std::filesystem::path elevation_copy_folder(std::string_view unique);

// The command for `elevated_request` that, as administrator, creates the
// copy folder (refusing one that exists), copies each file into it without
// following a link at its name, checks every copy's digest and runs nothing
// unless all match; then runs the script's copy confined by the profile,
// removes the copy folder and exits with the script's status. Everything
// the script and its command read comes from the system's program folders,
// the copies, and the profile's trees; nothing is written outside the copy
// folder but what the profile lets the script write. The profile's limits
// bound the script; its bound on processes, which the kernel does not count
// for the administrator, is a process group of the command's own.
Expected<std::string> confined_elevated_command(const ConfinedElevation& run);

}  // namespace platform
