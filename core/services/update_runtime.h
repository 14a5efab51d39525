#pragma once
// The state of the launcher's own update while the core runs: the running
// download or installation with its cancel signal, the status the pages are
// shown, whether that status was rebuilt from disk, and the orderly exit.
// Also the queries the exit paths ask and the one entry point for failures.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/services/update/prepared_status.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace services {

inline constexpr std::string_view kUpdateStateUnreadable = "更新状态读取失败";
inline constexpr std::string_view kInstallUnderWay = "正在安装更新，请等待应用退出或重新启动。";
inline constexpr std::string_view kDownloadCancelled = "已取消更新下载。";

// The running download or installation.
struct ActiveTransfer {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool installing = false;
  bool silent = false;
};

// One per core process, registered before the first request in its initial
// state: no transfer, not exiting, the idle status. The application handle
// hands it out read-only; its members are locked on their own.
class UpdateRuntime {
 public:
  UpdateRuntime() = default;
  UpdateRuntime(const UpdateRuntime&) = delete;
  UpdateRuntime& operator=(const UpdateRuntime&) = delete;

  enum ExitState : std::uint8_t { running = 0, exiting = 1, exit_allowed = 2 };
  std::uint8_t exit_state() const { return exit_state_.load(); }

  // Lock order: `hydrated` before `status`.
  mutable base::Guarded<std::optional<ActiveTransfer>> transfer;
  mutable base::Guarded<bool> hydrated;
  mutable base::Guarded<update::PreparedUpdateStatus> status;

 private:
  friend bool try_begin_exit(const UpdateRuntime& runtime);
  friend void resume_running(const UpdateRuntime& runtime);
  friend void allow_exit(const UpdateRuntime& runtime);
  mutable std::atomic<std::uint8_t> exit_state_{running};
};

// Whether an update download or installation transfer is active. A broken
// lock counts as one, so the core is not released in the middle of an update.
bool has_transfer(const UpdateRuntime& runtime);

// Whether a prepared update is being installed (a broken lock: yes).
bool is_installing(const UpdateRuntime& runtime);

// A player's download or an installation runs; a silent download alone is
// not busy (a broken lock: busy).
bool is_busy(const UpdateRuntime& runtime);

// Stops a silent download that is not installing yet.
void cancel_for_exit(const UpdateRuntime& runtime);

// Marks the runtime as exiting; only the first call has an effect (and tells
// an active background transfer to stop). True for that first call.
bool try_begin_exit(const UpdateRuntime& runtime);

// The exit sequence's other two changes, each one atomic exchange: back to
// running when it gives up, and letting the next exit request through.
void resume_running(const UpdateRuntime& runtime);
void allow_exit(const UpdateRuntime& runtime);

// Asks a running download to stop; an installation cannot be stopped.
Result<void> cancel_software_update(UpdateRuntime& runtime);

// "已取消更新下载。" once `signal` is set.
Result<void> cancelled(const std::atomic<bool>& signal);

// Records an update failure (keeping an installation failure of the same
// update over a later check or preparation failure), shows it in the status
// and gives the sentence to report.
std::string record_failure(const state::App& app, const std::filesystem::path& data_dir,
                           const std::optional<std::string>& version, bool silent_update,
                           std::string_view operation, std::string_view error);

// Rebuilds the status from the update folder, once per process; `current`
// is the running version.
Result<void> hydrate(const state::App& app, state::AppState& state, std::string_view current);

// The command: the status after `hydrate`.
Result<update::PreparedUpdateStatus> software_update_state(state::AppState& state,
                                                           const state::App& app,
                                                           std::string_view current);

// The preparation's two status changes, each shown to the pages.
void set_verifying(const state::App& app, std::string version);
void mark_ready(const state::App& app, const std::optional<std::string>& failure_error,
                std::string version, std::uint64_t size);

// While the application exits, installs a prepared update package if one waits.
boost::asio::awaitable<Result<void>> install_prepared_on_exit(const state::App& app,
                                                              UpdateRuntime& runtime);

}  // namespace services
