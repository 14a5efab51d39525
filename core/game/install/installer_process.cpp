#include "core/game/install/installer_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/base/java_environment.h"
#include "core/base/sentences.h"
#include "platform/spawn.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace game::install {
namespace {

// What the killed processes had written is still in the pipes; this long
// the drains may take to read it before they are stopped.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};
constexpr std::chrono::milliseconds kDrainPoll{20};

// The installer's process, left unreaped until the run is over: its pid
// then keeps naming its group, so the group can be killed safely even after
// the installer itself has exited. A run that ends any other way than by
// the installer's own exit takes the whole group with it.
class InstallerChild {
 public:
  explicit InstallerChild(pid_t pid) : pid_(pid) {}
  InstallerChild(const InstallerChild&) = delete;
  InstallerChild& operator=(const InstallerChild&) = delete;
  ~InstallerChild() {
    if (!ended_by_itself_) kill_group();
    (void)platform::reap(pid_);
  }
  pid_t pid() const { return pid_; }
  void ended_by_itself() { ended_by_itself_ = true; }
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  bool ended_by_itself_ = false;
};

struct Drain {
  asio::posix::stream_descriptor stream;
  std::string kept;
  bool done = false;
};

// Keeps the last `kInstallerOutputCap` bytes until the end of the stream, a
// read error or a cancel.
asio::awaitable<void> drain(Drain& drain) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [error, size] = co_await drain.stream.async_read_some(asio::buffer(chunk),
                                                               asio::as_tuple(asio::use_awaitable));
    if (error || size == 0) break;
    drain.kept.append(chunk.data(), size);
    if (drain.kept.size() > kInstallerOutputCap)
      drain.kept.erase(0, drain.kept.size() - kInstallerOutputCap);
  }
  drain.done = true;
}

struct Waited {
  std::optional<int> exit_status;
  std::optional<std::string> stopped;
};

// Watches the installer and its output until both are over, or until a
// cancel, the time limit or a failed wait ends them.
asio::awaitable<Waited> watch(InstallerChild& child, const InstallerRun& run, Drain& out,
                              Drain& err) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  Waited waited;
  while (true) {
    if (!waited.exit_status) {
      siginfo_t info{};
      const int polled =
          ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
      if (polled == 0 && info.si_pid == child.pid())
        waited.exit_status = info.si_code == CLD_EXITED ? info.si_status : -1;
      else if (polled != 0 && errno != EINTR)
        waited.stopped = base::last_os_error();
    }
    if (!waited.stopped) {
      if (waited.exit_status && out.done && err.done) {
        child.ended_by_itself();
        co_return waited;
      }
      if (run.cancel && run.cancel->load())
        waited.stopped = std::string(kInstallerCancelled);
      else if (std::chrono::steady_clock::now() >= deadline)
        waited.stopped = std::string(kInstallerTimedOut);
    }
    if (waited.stopped) break;
    auto left = deadline - std::chrono::steady_clock::now();
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(run.cancel_poll, left));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Whatever the installer left running goes with it; a process that left
  // the group and still holds the pipes no longer holds the run.
  child.kill_group();
  waited.exit_status.reset();
  const auto drain_deadline = std::chrono::steady_clock::now() + kDrainAfterKill;
  while (!(out.done && err.done) && std::chrono::steady_clock::now() < drain_deadline) {
    timer.expires_after(kDrainPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  out.stream.cancel(ignored);
  err.stream.cancel(ignored);
  co_return waited;
}

asio::awaitable<Result<InstallerOutcome>> run_on_strand(InstallerRun run) {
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
  InstallerChild child(spawned->pid);

  auto executor = co_await asio::this_coro::executor;
  Drain out{asio::posix::stream_descriptor(executor, spawned->standard_output.release())};
  Drain err{asio::posix::stream_descriptor(executor, spawned->standard_error.release())};
  auto together = drain(out) && drain(err) && watch(child, run, out, err);
  Waited waited = co_await std::move(together);
  co_return InstallerOutcome{waited.exit_status, std::move(waited.stopped), out.kept + err.kept};
}

}  // namespace

asio::awaitable<Result<InstallerOutcome>> run_installer(InstallerRun run) {
  // The drains and the watch share their state: one strand serves them all.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = run_on_strand(std::move(run));
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace game::install
