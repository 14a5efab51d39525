/*
 * Puts a newer launcher in place, either at once or silently at exit. install_software_update
 * works from the stored check result: a silent release goes to prepare_update, which leaves a
 * verified package in the data folder, and others go through install_now_steps.
 * install_prepared_on_exit picks the prepared package up once the runtime has stopped running. All
 * three use the runtime's one transfer slot, which keeps them from overlapping, and hand most
 * failures to record_failure. State is saved before the bundle is replaced, as the process is
 * about to end.
 */
#include "core/services/update_install.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <filesystem>

#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/net/service_addresses.h"
#include "core/services/host_update.h"
#include "core/services/update/cached_update.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/installed_record.h"
#include "core/services/update/package_install.h"
#include "core/services/update/semver.h"
#include "core/services/update/update_folder.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"

namespace services {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string text(std::string_view sentence) {
  return std::string(sentence);
}

// Clears the runtime's transfer slot when the operation that registered it
// ends, however it ends.
class TransferGuard {
 public:
  // To be built only after this operation has filled the slot: the destructor clears whatever it
  // finds, even a transfer that belongs to another operation.
  explicit TransferGuard(const UpdateRuntime& runtime) : runtime_(runtime) {}
  // A copy would clear the slot a second time, perhaps after a new transfer had taken it.
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (auto transfer = runtime_.transfer.lock()) (*transfer)->reset();
  }

 private:
  const UpdateRuntime& runtime_;
};

// Runs `work` on the blocking pool; nothing when the task did not complete.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> on_pool(F work) {
  // Callers get two layers: an empty optional for a task that threw, and inside a filled one the
  // result of the work itself.
  try {
    co_return co_await base::blocking(std::move(work));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// After a cancelled or abandoned preparation: back to what the folder holds.
void settle_status(const state::App& app, const UpdateRuntime& runtime) {
  // An earlier package may still be ready after a later preparation was cancelled, so `ready`
  // picks the phase. The copy is emitted once the lock is gone.
  std::optional<update::PreparedUpdateStatus> copy;
  if (auto status = runtime.status.lock()) {
    (*status)->phase = std::string((*status)->ready ? update::kReady : update::kIdle);
    (*status)->received = 0;
    (*status)->total.reset();
    copy = **status;
  }
  if (copy) app.emit(state::AppEvent::software_update_state, update::to_json(*copy));
}

// The package read back from the folder and verified; nothing when it is
// missing, unreadable or refused.
std::optional<std::string> verified_cached(const fs::path& data_dir, const UpdateObject& update) {
  // Three things can go wrong here: the read fails, there is no file, or the signature does not
  // match. They are not told apart, because the caller answers each with a fresh download.
  auto bytes = update::read_bounded(update::payload_path(data_dir), update::kMaxPackageBytes);
  if (!bytes || !*bytes || !verify(update, **bytes)) return std::nullopt;
  return std::move(**bytes);
}

// The steps of the preparation after its transfer was registered.
asio::awaitable<Result<void>> prepare_steps(const std::shared_ptr<state::App>& app,
                                            state::AppState& state, const UpdateRuntime& runtime,
                                            const update::UpdateStatus& status,
                                            const std::string& current,
                                            const std::shared_ptr<std::atomic<bool>>& cancel) {
  const fs::path& data_dir = state.data_dir();
  // The exit may have begun after prepare_update looked, so it is asked again before any work
  // starts.
  if (runtime.exit_state() != UpdateRuntime::running) co_return fail(text(kDownloadCancelled));
  KS_CO_TRY(installed_location());
  KS_CO_TRY(hydrate(*app, state, current));
  set_verifying(*app, status.latest_version);
  KS_CO_TRY_ASSIGN(auto update, restore(status, current));
  // restore gives an empty optional when the release is not newer than the running version.
  if (!update) co_return fail(text(kUpToDate));

  // A package already in the folder is reused only if its record matches the release being
  // prepared. One for another release, or one that cannot be read, leads to the download below.
  if (auto cached = update::load_cached(data_dir, current);
      cached && *cached && (*cached)->matches(status)) {
    // The lambda owns copies of the path and the release, since it runs on another thread.
    auto check = [data_dir, object = *update] { return verified_cached(data_dir, object); };
    auto reused = co_await on_pool(std::move(check));
    if (!reused) co_return fail(text(kVerifyInterrupted));
    if (*reused) {
      // The check ran on the pool, and a cancel may have come meanwhile.
      KS_CO_TRY(cancelled(*cancel));
      // A failure record that comes back from here is still in force, so its error is shown next
      // to the ready state.
      KS_CO_TRY_ASSIGN(auto kept,
                       update::clear_failure_after_prepare(data_dir, status.latest_version));
      mark_ready(*app, kept ? std::optional(kept->error) : std::nullopt, status.latest_version,
                 (*cached)->size);
      co_return Result<void>{};
    }
  }

  KS_CO_TRY_ASSIGN(auto verified, co_await download_verified(*update, *app, cancel, true));
  // The last look before anything is written: a package that arrives after a cancel or during the
  // exit is dropped, not stored.
  if (cancel->load() || runtime.exit_state() != UpdateRuntime::running)
    co_return fail(text(kDownloadCancelled));
  // Taken now because the next statement moves the bytes away.
  const std::uint64_t size = verified.bytes.size();
  auto store = [data_dir, record = update::CachedUpdate::from_update(status, size),
                bytes = std::move(verified.bytes)] {
    return update::store_prepared(data_dir, record, bytes);
  };
  auto stored = co_await on_pool(std::move(store));
  // Three layers to unwrap: whether the task completed, whether storing succeeded, and whether a
  // failure record was kept.
  if (!stored) co_return fail(text(kStoreInterrupted));
  if (!*stored) co_return fail(std::move(*stored).error());
  const auto& kept = **stored;
  mark_ready(*app, kept ? std::optional(kept->error) : std::nullopt, status.latest_version, size);
  co_return Result<void>{};
}

// The steps of install now after its transfer was registered.
asio::awaitable<Result<void>> install_now_steps(
    const std::shared_ptr<state::App>& app, state::AppState& state, const UpdateRuntime& runtime,
    const update::UpdateStatus& status, const UpdateObject& update,
    const std::shared_ptr<std::atomic<bool>>& cancel, const MultiplayerActive& multiplayer_active) {
  KS_CO_TRY_ASSIGN(auto verified, co_await download_verified(update, *app, cancel, false));
  // Asked a second time, because a game or a job may have started during the download.
  KS_CO_TRY(idle(state, multiplayer_active));
  {
    // The cancel is read and `installing` is set under one lock, so others who take the lock see
    // either a transfer that can still be cancelled or one that is installing. The cancel flag is
    // not read again after this.
    auto transfer = runtime.transfer.lock();
    if (!transfer) co_return fail(text(kUpdateStateUnreadable));
    if (!**transfer) co_return fail(text(kTransferGone));
    if (cancel->load()) co_return fail(text(kDownloadCancelled));
    (**transfer)->installing = true;
  }
  const std::uint64_t size = verified.bytes.size();
  progress(*app, false, update::kInstalling, size, std::nullopt);
  // Saved before the bundle is touched, since success ends in an exit or a restart. A failed save
  // stops the update with the old version still in place.
  KS_CO_TRY(state.save());

  auto own = platform::own_executable();
  if (!own) co_return fail(update_error({UpdaterError::Kind::other, own.error().text()}));
  // The program to start again has the running executable's file name inside the bundle folder:
  // bundle /apps/k and executable /apps/k/core give /apps/k/core. Both are worked out before the
  // files are replaced.
  const fs::path program = update.bundle / fs::path(*own).filename();

  auto work = [object = verified.update, bytes = std::move(verified.bytes)] {
    return install(object, bytes);
  };
  auto installed = co_await on_pool(std::move(work));
  if (!installed) co_return fail(text(kInstallInterrupted));
  if (!*installed) co_return fail(update_error(installed->error()));
  // For the window of the launcher started next; without it only that note is missing.
  (void)update::write_installed(state.data_dir(), status.latest_version);
  KS_CO_TRY(update::remove_file_if_present(update::failure_path(state.data_dir())));
  progress(*app, false, update::kRestarting, 0, std::nullopt);
  // Frees the slot before the wait for the host and the restart, instead of leaving it to the
  // guard at the end.
  if (auto transfer = runtime.transfer.lock()) (*transfer)->reset();

  // Under the desktop host the new bundle is in place before the host is
  // asked to go; the one started afterwards is the new one.
  if (host_update::enabled()) {
    KS_CO_TRY(co_await host_update::wait_for_host_exit(*app, true));
    // The new bundle is already in place, so a host that does not start again is only written
    // down, and the exit goes ahead.
    if (auto restarted = host_update::restart_host(); !restarted)
      (void)update::write_failure(state.data_dir(), status.latest_version, false, update::kRestart,
                                  restarted.error());
    app->exit(0);
    co_return Result<void>{};
  }
  app->restart(program.string());
  co_return Result<void>{};
}

}  // namespace

// A lock that cannot be taken counts as a failure, not as idle, so an update never goes ahead on
// an unknown state.
Result<void> idle(state::AppState& state, const MultiplayerActive& multiplayer_active) {
  {
    auto games = state.running_games.lock();
    if (!games) return fail(std::string("游戏状态读取失败"));
    if (!(*games)->empty()) return fail(text(kNotIdle));
  }
  {
    auto jobs = state.cancel_flags.lock();
    if (!jobs) return fail(std::string("任务状态读取失败"));
    if (!(*jobs)->empty()) return fail(text(kNotIdle));
  }
  // Without a callback, multiplayer counts as inactive.
  if (multiplayer_active && multiplayer_active()) return fail(text(kNotIdle));
  return {};
}

Result<void> installed_location_of(std::string_view executable) {
  // A disk image's mount point and a translocated copy: a bundle there
  // cannot be replaced for good.
  const auto& system = platform::this_platform();
  const fs::path path(executable);
  const fs::path volumes(system.mounted_volumes_folder);
  // Compares whole path components, not text. With a volumes folder of /Volumes, /Volumes/K/core
  // is refused because components are left after the match, while /VolumesOld/core differs at its
  // first folder name and passes.
  auto part = path.begin();
  bool under_volumes = true;
  for (auto volume = volumes.begin(); volume != volumes.end(); ++volume, ++part)
    if (part == path.end() || *part != *volume) {
      under_volumes = false;
      break;
    }
  if (under_volumes && part != path.end()) return fail(text(kLocationNotInstalled));
  // The slashes on both sides make it match a complete folder name and not a part of a longer one.
  const std::string component = "/" + std::string(system.translocation_component) + "/";
  if (base::utf8::lossy(executable).find(component) != std::string::npos)
    return fail(text(kLocationNotInstalled));
  return {};
}

Result<void> installed_location() {
  auto own = platform::own_executable();
  if (!own) return fail(text(kLocationUnknown));
  return installed_location_of(*own);
}

// Under the desktop host, the folder to replace is the one holding the host's executable, not this
// program's own.
Result<fs::path> bundle_folder() {
  if (host_update::enabled()) {
    KS_TRY_ASSIGN(auto found, host_update::host());
    return fs::path(found.exe).parent_path();
  }
  auto own = platform::own_executable();
  if (!own) return fail(update_error({UpdaterError::Kind::other, own.error().text()}));
  return fs::path(*own).parent_path();
}

// Has three outcomes: an error for a version that cannot be read, an empty optional when there is
// nothing newer, and otherwise the release. Running 0.6.24 with 0.7.0 offered gives the release;
// running 0.7.0 with 0.7.0 offered gives the empty optional.
Result<std::optional<UpdateObject>> restore(const update::UpdateStatus& status,
                                            std::string_view current) {
  KS_TRY_ASSIGN(fs::path bundle, bundle_folder());
  const auto running = update::parse_semver(current);
  const auto release = update::parse_semver(status.latest_version);
  if (!running || !release)
    return fail(update_error({UpdaterError::Kind::other, std::string("版本号无法读取")}));
  if (update::precedence(*release, *running) <= 0) return std::optional<UpdateObject>{};
  // The key comes from the program's own settings and not from the status, so a feed cannot choose
  // the key it is checked with.
  return std::optional(UpdateObject{status.latest_version, status.download_url, status.signature,
                                    net::update_public_key(), std::move(bundle)});
}

// Both callers run this on the blocking pool, with bytes that verify has already accepted.
std::expected<void, UpdaterError> install(const UpdateObject& update, std::string_view bytes) {
  auto own = platform::own_executable();
  if (!own) return std::unexpected(UpdaterError{UpdaterError::Kind::other, own.error().text()});
  const auto& system = platform::this_platform();
  auto installed = update::install_package(bytes, update.bundle,
                                           {system.core_program, system.bundle_programs}, *own);
  if (installed) return {};
  using Kind = update::InstallError::Kind;
  // Only `left_at` and `other` keep their text, as update_error words the rest without it. `other`
  // leaves the switch for the return at the end.
  switch (installed.error().kind) {
    case Kind::package:
      return std::unexpected(UpdaterError{UpdaterError::Kind::package, {}});
    case Kind::lacks_programs:
      return std::unexpected(UpdaterError{UpdaterError::Kind::lacks_programs, {}});
    case Kind::left_at:
      return std::unexpected(UpdaterError{UpdaterError::Kind::left_at, installed.error().text});
    case Kind::permission_denied:
      return std::unexpected(UpdaterError{UpdaterError::Kind::permission_denied, {}});
    case Kind::other:
      break;
  }
  return std::unexpected(UpdaterError{UpdaterError::Kind::other, installed.error().text});
}

asio::awaitable<Result<void>> prepare_update(std::shared_ptr<state::App> app,
                                             state::AppState& state, update::UpdateStatus status,
                                             std::string current) {
  const UpdateRuntime* runtime = app->update_runtime();
  // Without a runtime, or once the exit has begun, there is nothing to prepare, and that is not an
  // error.
  if (!runtime || runtime->exit_state() != UpdateRuntime::running) co_return Result<void>{};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto transfer = runtime->transfer.lock();
    if (!transfer) co_return fail(text(kUpdateStateUnreadable));
    // A second silent request joins the one under way and reports success. A download the player
    // started, or a transfer that is already installing, is reported as a conflict.
    if (const auto& active = **transfer) {
      if (active->silent && !active->installing) co_return Result<void>{};
      co_return fail(text(kTransferUnderWay));
    }
    **transfer = ActiveTransfer{cancel, false, true};
  }
  // Built only after the slot was filled above, so the early returns leave another operation's
  // transfer alone.
  TransferGuard guard(*runtime);
  auto prepared = co_await prepare_steps(app, state, *runtime, status, current, cancel);
  if (prepared) co_return Result<void>{};
  // A cancel or an exit is no fault of the package: the status goes back to what the folder holds,
  // and no failure is recorded.
  if (cancel->load() || runtime->exit_state() != UpdateRuntime::running) {
    settle_status(*app, *runtime);
    co_return fail(std::move(prepared).error());
  }
  co_return fail(record_failure(*app, state.data_dir(), status.latest_version, true,
                                update::kPrepare, prepared.error()));
}

asio::awaitable<Result<void>> install_software_update(state::AppState& state,
                                                      std::shared_ptr<state::App> app,
                                                      std::string current,
                                                      MultiplayerActive multiplayer_active) {
  const UpdateRuntime* runtime = app->update_runtime();
  if (!runtime) co_return fail(text(kUpdateStateUnreadable));
  if (runtime->exit_state() != UpdateRuntime::running) co_return fail(text(kExiting));
  std::shared_ptr<const update::UpdateStatus> stored;
  {
    auto kept = state.update_status.lock();
    if (!kept) co_return fail(text(kUpdateStateUnreadable));
    // Only the pointer is copied under the lock; the status it points to is const.
    stored = **kept;
  }
  if (!stored || !stored->available) co_return fail(text(kCheckFirst));
  // A new check may replace the stored status while this runs. The copy keeps the version, URL and
  // signature of one release together.
  const update::UpdateStatus status = *stored;
  // A silent release is only prepared here; its installation waits for install_prepared_on_exit.
  if (status.silent_update) co_return co_await prepare_update(app, state, status, current);

  KS_CO_TRY(installed_location());
  KS_CO_TRY(idle(state, multiplayer_active));
  // A running update holds the file-task lock too; it is named for what it is.
  if (has_transfer(*runtime)) co_return fail(text(kTransferUnderWay));
  // Held until this coroutine ends, so that other holders of the operation lock stay out during
  // the download and the installation. It refuses at once instead of queueing behind a running
  // task.
  base::AsyncMutex::Guard task = state.operation_lock().try_lock();
  if (!task.owns_lock()) co_return fail(text(kTaskRunning));
  KS_CO_TRY_ASSIGN(auto update, restore(status, current));
  if (!update) co_return fail(text(kUpToDate));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // The earlier look at the slot did not reserve it. Testing and filling it under one lock
    // closes that gap.
    auto transfer = runtime->transfer.lock();
    if (!transfer) co_return fail(text(kUpdateStateUnreadable));
    if (**transfer) co_return fail(text(kTransferUnderWay));
    **transfer = ActiveTransfer{cancel, false, false};
  }
  // Declared after the task lock and so destroyed first: the slot is free before the operation
  // lock is released.
  TransferGuard guard(*runtime);
  auto installed =
      co_await install_now_steps(app, state, *runtime, status, *update, cancel, multiplayer_active);
  if (installed) co_return Result<void>{};
  // Takes the pages out of the last phase shown, which would otherwise stay after the failure.
  progress(*app, false, update::kIdle, 0, std::nullopt);
  co_return fail(record_failure(*app, state.data_dir(), status.latest_version, false,
                                update::kInstall, installed.error()));
}

// True means the new bundle is in place, and false that nothing was installed and nothing needs
// reporting. Errors are sentences for display.
asio::awaitable<Result<bool>> install_prepared_on_exit(std::shared_ptr<state::App> app,
                                                       std::string current,
                                                       MultiplayerActive multiplayer_active) {
  const UpdateRuntime* runtime = app->update_runtime();
  state::AppState* state = app->state();
  if (!runtime || !state) co_return false;
  // Replacing the bundle here is reserved for the exit, so the caller must have moved the runtime
  // out of `running` first.
  if (runtime->exit_state() == UpdateRuntime::running) co_return fail(text(kInstallAtQuit));
  KS_CO_TRY(hydrate(*app, *state, current));
  const fs::path& data_dir = state->data_dir();
  auto cached = update::load_cached(data_dir, current);
  // No version can be named in this record, because the cached one could not be read.
  if (!cached)
    co_return fail(
        record_failure(*app, data_dir, std::nullopt, true, update::kPrepare, cached.error()));
  if (!*cached) co_return false;
  const update::CachedUpdate record = **cached;
  {
    auto transfer = runtime->transfer.lock();
    if (!transfer) co_return fail(text(kUpdateStateUnreadable));
    if (**transfer) {
      // Resets the optional that holds the lock, not the slot: the lock must be released before
      // cancel_for_exit runs. The unfinished transfer is then cancelled and nothing is installed.
      transfer.reset();
      cancel_for_exit(*runtime);
      co_return false;
    }
  }

  // Stays empty until the steps have filled the slot, so an early failure does not clear a
  // transfer it never registered. Being outside the steps, it also keeps the slot taken while a
  // failure is recorded.
  std::optional<TransferGuard> guard;
  // Gathers the steps so that their failures reach the one record_failure below. The lambda
  // captures by reference, which holds because it is awaited while this frame is alive.
  auto steps = [&]() -> asio::awaitable<Result<bool>> {
    KS_CO_TRY(installed_location());
    if (!idle(*state, multiplayer_active)) co_return fail(text(kKeptBusy));
    base::AsyncMutex::Guard task = state->operation_lock().try_lock();
    if (!task.owns_lock()) co_return fail(text(kKeptTask));
    KS_CO_TRY_ASSIGN(auto status, record.update(current));
    KS_CO_TRY_ASSIGN(auto update, restore(status, current));
    // The running version has caught up with the prepared one, so the package is removed instead
    // of being offered at each exit.
    if (!update) {
      KS_CO_TRY(update::clear_prepared(data_dir));
      co_return false;
    }
    // The file may have changed on disk since it was prepared, so it is verified again just before
    // use. Unlike verified_cached, this keeps the reason for the failure.
    auto read = [data_dir, object = *update]() -> Result<std::string> {
      auto bytes = update::read_bounded(update::payload_path(data_dir), update::kMaxPackageBytes);
      if (!bytes) return fail(std::move(bytes).error());
      if (!*bytes) return fail(std::string(update::kPackageMissing));
      if (auto verified = verify(object, **bytes); !verified)
        return fail(update_error(verified.error()));
      return std::move(**bytes);
    };
    auto package = co_await on_pool(std::move(read));
    if (!package) co_return fail(text(kVerifyInterrupted));
    if (!*package) co_return fail(std::move(*package).error());
    KS_CO_TRY(state->save());
    {
      auto transfer = runtime->transfer.lock();
      if (!transfer) co_return fail(text(kUpdateStateUnreadable));
      // The package was read on the pool since the first look, so the slot is tested again before
      // it is taken.
      if (**transfer) co_return false;
      **transfer = ActiveTransfer{std::make_shared<std::atomic<bool>>(false), true, true};
      // Building the guard takes no lock, so it can be done while the slot is still held; only its
      // destructor locks.
      guard.emplace(*runtime);
    }
    // Comes after the checks that can keep the old version, so the windows do not vanish for an
    // update that was refused.
    app->hide_windows();
    // Read before the package is moved into the work below.
    const std::uint64_t size = (*package)->size();
    progress(*app, true, update::kInstalling, size, size);
    if (host_update::enabled()) KS_CO_TRY(co_await host_update::wait_for_host_exit(*app, false));
    auto work = [object = *update, bytes = std::move(**package)] { return install(object, bytes); };
    auto installed = co_await on_pool(std::move(work));
    if (!installed) co_return fail(text(kInstallInterrupted));
    if (!*installed) co_return fail(update_error(installed->error()));
    (void)update::write_installed(data_dir, record.version);
    // Only after a successful installation: a failed one keeps the prepared package, and a
    // leftover would be found again at the next exit.
    KS_CO_TRY(update::clear_prepared(data_dir));
    KS_CO_TRY(update::remove_file_if_present(update::failure_path(data_dir)));
    co_return true;
  };
  auto result = co_await steps();
  if (result) co_return *result;
  co_return fail(
      record_failure(*app, data_dir, record.version, true, update::kInstall, result.error()));
}

}  // namespace services
