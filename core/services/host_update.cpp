/*
 * Finds the desktop host from two environment variables, waits for it to exit and starts it again.
 * host() reads the variables and lets host_from check them against this process's own path and id;
 * both wait_for_host_exit and restart_host begin with that check, so neither acts on a host that
 * fails it. The wait raises HANDOFF, emits the event and then polls the process. After a
 * successful wait HANDOFF stays raised, and only a timeout lowers it again.
 */
#include "core/services/host_update.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/base/decimal.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/state/app.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"
#include "platform/spawn.h"

namespace services {

std::atomic<bool> HANDOFF{false};
std::atomic<bool> EXIT_REQUESTED{false};

namespace host_update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// With the pace below, the pauses add up to 600 times 50 ms, or 30 seconds, before the wait gives
// up.
constexpr int kExitTests = 600;
constexpr auto kExitTestPace = 50ms;

// An unset variable gives nothing, an empty one an empty view. The view points into the
// environment, so it must not be used after the variable is changed.
std::optional<std::string_view> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  return base::parse_decimal<std::uint32_t>(text);
}

// The components of a path without "." ones and without the empty one a
// trailing slash leaves.
std::vector<fs::path> components(const fs::path& path) {
  // Works on the text alone and keeps ".." parts: "/opt/kestrove/." equals "/opt/kestrove", but
  // "/opt/kestrove/sub/.." does not. Links are not resolved.
  std::vector<fs::path> out;
  for (const auto& part : path)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// Equal as text, or component by component.
bool same_folder(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b);
}

}  // namespace

bool enabled() {
  return variable(kHostExeVariable).has_value();
}

Result<HostProcess> host_from(std::optional<std::string_view> exe,
                              std::optional<std::string_view> pid_text, std::string_view own_exe,
                              std::uint32_t own_pid) {
  if (!exe) return fail(std::string(kHostMissing));
  if (!pid_text || !base::utf8::valid(*pid_text)) return fail(std::string(kPidMissing));
  const auto pid = parse_pid(*pid_text);
  if (!pid) return fail(std::string(kPidMissing));
  const fs::path path(*exe);
  const std::string name = path.filename().string();
  // The emptiness test must precede front(), which is undefined on an empty view. Ids 0 and 1 are
  // refused because kill takes 0 as the caller's whole process group and 1 is the init process.
  // The program must carry the platform's host name and lie in the core's own folder.
  const bool accepted = !exe->empty() && *pid >= 2 && exe->front() == '/' && *pid != own_pid &&
                        base::utf8::valid(name) && name == platform::this_platform().host_program &&
                        same_folder(path.parent_path(), fs::path(own_exe).parent_path());
  if (!accepted) return fail(std::string(kHostInvalid));
  return HostProcess{path, *pid};
}

Result<HostProcess> host() {
  const auto exe = variable(kHostExeVariable);
  if (!exe) return fail(std::string(kHostMissing));
  const auto pid = variable(kHostPidVariable);
  if (!pid) return fail(std::string(kPidMissing));
  auto own = platform::own_executable();
  if (!own) return fail(own.error().text());
  return host_from(exe, pid, *own, static_cast<std::uint32_t>(::getpid()));
}

boost::asio::awaitable<Result<void>> wait_for_host_exit(const state::App& app, bool restart) {
  auto found = host();
  if (!found) co_return fail(std::move(found).error());
  // Raised before the event goes out, so whoever handles the event already finds it set.
  HANDOFF.exchange(true);
  app.emit(state::AppEvent::host_update_handoff, json::object{{"restart", restart}});
  boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
  for (int test = 0; test < kExitTests; ++test) {
    // Signal 0 delivers nothing and only asks whether the process exists. Other errors, such as
    // EPERM, mean that it does, so only ESRCH ends the wait. Testing before the first pause lets a
    // host already gone return at once.
    if (::kill(static_cast<pid_t>(found->pid), 0) != 0 && errno == ESRCH) co_return Result<void>{};
    pace.expires_after(kExitTestPace);
    // as_tuple hands back a timer error as a value instead of throwing, and the loop simply goes
    // on to its next test.
    co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  HANDOFF.exchange(false);
  co_return fail(std::string(kHostDidNotExit));
}

Result<void> restart_host() {
  // The check concerns the variables, not a live process, so it still passes after the host has
  // exited.
  auto found = host();
  if (!found) return fail(std::move(found).error());
  platform::SpawnRequest request;
  request.program = found->exe.string();
  // An entry without a value removes the variable from the new process's environment.
  request.environment_changes = {{std::string(kHostExeVariable), std::nullopt},
                                 {std::string(kHostPidVariable), std::nullopt}};
  auto started = platform::spawn(request);
  if (!started) return fail(std::string(kRestartFailed) + started.error().text());
  // Collects the child when it ends, so it does not stay behind as a zombie while the core runs.
  platform::reap_in_background(started->pid);
  return {};
}

}  // namespace host_update
}  // namespace services
