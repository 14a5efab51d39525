#pragma once
// Starting one core process: its folder, log, environment and pipes. Runs
// on the blocking pool; the client takes over what it returns.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/link/failure.h"
#include "platform/file_descriptor.h"

namespace host::link {

struct ClientSetup;

struct StartedCore {
  pid_t pid = 0;
  platform::FileDescriptor input;   // the core's standard input, non-blocking
  platform::FileDescriptor output;  // the core's standard output, non-blocking
};

using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The executable the core is told its host is: `own`, or the canonical path
// the launcher stub set when it names a file in the same folder.
std::string reported_host_exe(const std::string& own, const char* canonical);

// What the core's environment changes from the host's. Only the host's own
// identity reaches it: a stray legacy-window switch would keep the ready line
// from ever coming, and a stray host identity would point it at a host that
// is not there.
EnvironmentChanges core_environment(const std::string& data_dir,
                                    const std::optional<std::string>& own_exe, pid_t host_pid,
                                    const char* canonical);

Outcome<StartedCore> start_core(const ClientSetup& setup);

}  // namespace host::link
