/*
 * Readies the data folder and the log, then spawns the core with piped input and output and its
 * error stream going to the log. Each step returns its own failure before the next begins, so no
 * process exists until folder and log are usable. The caller receives the pid and both pipe ends,
 * already non-blocking.
 */
#include "host/link/core_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/result.h"
#include "host/link/client.h"
#include "platform/spawn.h"

namespace host::link {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogFolder = "logs";
constexpr std::string_view kLogFile = "compat-core.log";

// Every folder that has to be made is made private.
Outcome<> make_folders(const fs::path& folder) {
  // Taking an error code keeps is_directory from throwing; a folder that cannot be examined falls
  // through to mkdir, which reports why.
  std::error_code ignored;
  if (fs::is_directory(folder, ignored)) return {};
  // Parents come first: for "a/b", "a" is made before "a/b". The recursion ends at a path without
  // a parent or at the root, which is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto made = make_folders(folder.parent_path()); !made) return made;
  }
  // EEXIST is no failure, since another process may have made the folder after the check above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return failure(folder.string() + ": " + base::last_os_error());
  return {};
}

// The folder part of a path, as text, for comparing two paths' folders.
std::string folder_of(const std::string& path) {
  // The comparison is textual and follows no symbolic links: "/opt/x/../app/host" gives
  // "/opt/app", and a bare "host" gives ".".
  std::string folder = fs::path(path).parent_path().lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder.empty() ? "." : folder;
}

bool set_non_blocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::string reported_host_exe(const std::string& own, const char* canonical) {
  if (canonical && canonical[0] == '/' && folder_of(canonical) == folder_of(own)) return canonical;
  return own;
}

EnvironmentChanges core_environment(const std::string& data_dir,
                                    const std::optional<std::string>& own_exe, pid_t host_pid,
                                    const char* canonical) {
  EnvironmentChanges changes = {
      {"KESTROVE_LEGACY_GUI", std::nullopt},
      {"KESTROVE_CORE_DATA_DIR", data_dir},
  };
  // Path and pid go together: when the path is unknown the pid is withheld too.
  if (own_exe) {
    changes.emplace_back("KESTROVE_HOST_EXE", reported_host_exe(*own_exe, canonical));
    changes.emplace_back("KESTROVE_HOST_PID", std::to_string(host_pid));
  } else {
    changes.emplace_back("KESTROVE_HOST_EXE", std::nullopt);
    changes.emplace_back("KESTROVE_HOST_PID", std::nullopt);
  }
  return changes;
}

Outcome<StartedCore> start_core(const ClientSetup& setup) {
  if (setup.binary.empty()) return failure(kNoCore);
  const fs::path data_dir = setup.data_dir;
  if (auto made = make_folders(data_dir); !made) return std::unexpected(made.error());

  // The log is opened here first so that a log that cannot be written is
  // reported as itself, not as a failed start of the core.
  const fs::path logs = data_dir / kLogFolder;
  (void)::mkdir(logs.c_str(), 0700);
  const fs::path log = logs / kLogFile;
  {
    // Appending keeps what earlier runs logged. A failed mkdir of the log folder is ignored above
    // because it surfaces here, when the open fails.
    platform::FileDescriptor probe(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!probe.valid()) return failure(log.string() + ": " + base::last_os_error());
  }

  platform::SpawnRequest request;
  request.program = setup.binary;
  request.arguments = setup.arguments;
  request.working_dir = data_dir;
  request.environment_changes = core_environment(setup.data_dir, setup.host_exe, ::getpid(),
                                                 std::getenv("KESTROVE_CANONICAL_HOST_EXE"));
  request.standard_input = platform::StandardStream::pipe();
  request.standard_output = platform::StandardStream::pipe();
  request.standard_error = platform::StandardStream::to_file(log);

  auto spawned = platform::spawn(request);
  if (!spawned)
    return failure(wrapped(kSpawnFailed, plain(base::os_error_text(spawned.error().code))));
  StartedCore core{spawned->pid, std::move(spawned->standard_input),
                   std::move(spawned->standard_output)};
  if (!set_non_blocking(core.input.get()) || !set_non_blocking(core.output.get())) {
    // Blocking pipes would stall the client's tasks; the core is let go.
    int error = errno;
    // Closing the core's input lets it see the end of its requests, and reaping collects its exit
    // status. errno is saved before this, as closing may overwrite it.
    core.input.reset();
    core.output.reset();
    platform::reap_in_background(core.pid);
    return failure(wrapped(kSpawnFailed, plain(base::os_error_text(error))));
  }
  return core;
}

}  // namespace host::link
