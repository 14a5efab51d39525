#include "core/game/install/installer_process.h"

#include <utility>

#include "core/base/java_environment.h"
#include "core/base/sentences.h"
#include "core/process/supervised_process.h"
#include "platform/spawn.h"

namespace asio = boost::asio;

namespace game::install {
namespace {

// What the killed processes had written is still in the pipes; this long
// the drains may take to read it before they are stopped.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};

}  // namespace

asio::awaitable<Result<InstallerOutcome>> run_installer(InstallerRun run) {
  platform::SpawnRequest request{
      .program = run.java.string(),
      .arguments = {"-Djava.awt.headless=true", "-jar", run.installer.string(), "--installClient",
                    run.root.string()},
      .working_dir = run.root,
      // The core's own standard input carries the host's requests: an
      // installer that read it would take them, so it reads from nothing.
      .standard_input = platform::StandardStream::null(),
      .standard_output = platform::StandardStream::pipe(),
      .standard_error = platform::StandardStream::pipe(),
      .own_process_group = true};
  for (std::string_view name : base::kRemovedVariables)
    request.environment_changes.emplace_back(std::string(name), std::nullopt);
  auto spawned = platform::spawn(request);
  if (!spawned)
    co_return fail(base::fill(kCannotRunInstaller, {base::os_error_text(spawned.error().code)}));

  // The installer's output is read until both streams end: the run is over
  // only then, or at the cancel or the time limit, which take whatever the
  // installer left running with it. The log keeps the last bytes of each.
  process::Supervision supervision{.time_limit = run.time_limit,
                                   .cancel = run.cancel,
                                   .cancel_poll = run.cancel_poll,
                                   .capture_window = kDrainAfterKill,
                                   .capture_cap = kInstallerOutputCap,
                                   .keep_last = true,
                                   .until_streams_end = true,
                                   .raw_output = true};
  platform::FileDescriptor out = std::move(spawned->standard_output);
  platform::FileDescriptor err = std::move(spawned->standard_error);
  process::Supervised watched =
      co_await process::supervise(spawned->pid, std::move(out), std::move(err), supervision);
  InstallerOutcome outcome;
  switch (watched.end) {
    case process::Supervised::End::exited:
      outcome.exit_status = watched.exit_status;
      break;
    case process::Supervised::End::cancelled:
      outcome.stopped = std::string(kInstallerCancelled);
      break;
    case process::Supervised::End::timed_out:
      outcome.stopped = std::string(kInstallerTimedOut);
      break;
    case process::Supervised::End::wait_failed:
      outcome.stopped = std::move(watched.wait_error);
      break;
  }
  outcome.log = std::move(watched.standard_output) + watched.standard_error;
  co_return outcome;
}

}  // namespace game::install
