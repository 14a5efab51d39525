#pragma once
// Running one shell command as the system's administrator after the
// system's own prompt for the password. The caller supervises the started
// process: its exit status is the command's (or the prompt's refusal), its
// output the command's.

#include <string>

#include "platform/error.h"
#include "platform/spawn.h"

namespace platform {

// The request that runs `command` through /bin/sh as administrator; the
// caller chooses streams and group. Test builds use the program named by
// KESTROVE_TEST_ELEVATOR instead of the system's prompt, with the same
// arguments.
SpawnRequest elevated_request(const std::string& command);

}  // namespace platform
