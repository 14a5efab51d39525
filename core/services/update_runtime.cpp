/*
 * Keeps the shared state of the launcher's own update: one slot for the running transfer, one
 * status for the pages and an atomic exit state. The exit paths query the slot and raise its
 * cancel flag, which the transfer itself has to notice. Status changes are made under the lock,
 * copied, and emitted from the copy. `hydrate` fills the status from the update folder before
 * software_update_state reads it, while record_failure writes a failure to disk first and then
 * shows it.
 */
#include "core/services/update_runtime.h"

#include <boost/asio/post.hpp>
#include <functional>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/services/update/cached_update.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/installed_record.h"
#include "core/services/update/package_install.h"
#include "core/services/update/semver.h"
#include "core/services/update/update_folder.h"
#include "core/services/update_install.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace services {

namespace {

// Callers pass a copy and have released the status lock by then, so a listener that asks for the
// status again does not meet a lock held here.
void emit_state(const state::App& app, const update::PreparedUpdateStatus& status) {
  app.emit(state::AppEvent::software_update_state, update::to_json(status));
}

}  // namespace

bool has_transfer(const UpdateRuntime& runtime) {
  auto transfer = runtime.transfer.lock();
  return !transfer || (*transfer)->has_value();
}

bool is_installing(const UpdateRuntime& runtime) {
  auto transfer = runtime.transfer.lock();
  return !transfer || ((*transfer)->has_value() && (**transfer)->installing);
}

bool is_busy(const UpdateRuntime& runtime) {
  auto transfer = runtime.transfer.lock();
  if (!transfer) return true;
  const auto& active = **transfer;
  // A silent download gives false, a silent installation true, and a player's download true in
  // either stage.
  return active && (!active->silent || active->installing);
}

// Only raises the flag. The slot stays filled, so has_transfer still answers true until the
// transfer is removed from it.
void cancel_for_exit(const UpdateRuntime& runtime) {
  auto transfer = runtime.transfer.lock();
  if (!transfer) return;
  const auto& active = **transfer;
  if (active && active->silent && !active->installing) active->cancel->store(true);
}

bool try_begin_exit(const UpdateRuntime& runtime) {
  std::uint8_t expected = UpdateRuntime::running;
  // The exchange succeeds only from `running`. From `exiting` or `exit_allowed` it changes nothing
  // and the cancel signal is not sent again.
  if (!runtime.exit_state_.compare_exchange_strong(expected, UpdateRuntime::exiting)) return false;
  cancel_for_exit(runtime);
  return true;
}

// Restores the exit state alone; a cancel flag raised by try_begin_exit stays raised, so that
// download is not revived.
void resume_running(const UpdateRuntime& runtime) {
  runtime.exit_state_.exchange(UpdateRuntime::running);
}

void allow_exit(const UpdateRuntime& runtime) {
  runtime.exit_state_.exchange(UpdateRuntime::exit_allowed);
}

// The check of `installing` and the raising of the flag happen under one lock, so the transfer
// cannot turn into an installation between them. With no transfer there is nothing to stop, which
// counts as success.
Result<void> cancel_software_update(UpdateRuntime& runtime) {
  auto transfer = runtime.transfer.lock();
  if (!transfer) return fail(std::string(kUpdateStateUnreadable));
  const auto& active = **transfer;
  if (!active) return {};
  if (active->installing) return fail(std::string(kInstallUnderWay));
  active->cancel->store(true);
  return {};
}

Result<void> cancelled(const std::atomic<bool>& signal) {
  if (signal.load()) return fail(std::string(kDownloadCancelled));
  return {};
}

std::string record_failure(const state::App& app, const std::filesystem::path& data_dir,
                           const std::optional<std::string>& version, bool silent_update,
                           std::string_view operation, std::string_view error) {
  std::string sentence(error);
  bool keep_stored = false;
  // Decides whether a stored installation failure survives. With 1.2.0 stored, a failed
  // preparation of 1.2.0 or a failed check without a version leaves it, while a preparation of
  // 1.3.0 replaces it. A new installation failure skips this test and is written over whatever is
  // there, and so is a record that cannot be read.
  if (operation != update::kInstall) {
    if (auto stored = update::read_failure(data_dir); stored && *stored) {
      const auto& record = **stored;
      keep_stored = record.operation == update::kInstall &&
                    (!version || (record.version && *record.version == *version));
    }
  }
  if (!keep_stored) {
    // If the record cannot be written, that error is appended to the sentence, so the reader
    // learns of both.
    if (auto written = update::write_failure(data_dir, version, silent_update, operation, error);
        !written)
      sentence += " " + written.error();
  }
  if (const UpdateRuntime* runtime = app.update_runtime()) {
    std::optional<update::PreparedUpdateStatus> copy;
    if (auto status = runtime->status.lock()) {
      (*status)->phase = update::kError;
      (*status)->error = sentence;
      // The version and the silent mark are only ever set here, so a failure without them leaves
      // the earlier values. `ready` is untouched too: a waiting package stays ready beside the
      // error.
      if (version) (*status)->version = *version;
      if (silent_update) (*status)->silent_update = true;
      copy = **status;
    }
    if (copy) emit_state(app, *copy);
  }
  return sentence;
}

Result<void> hydrate(const state::App& app, state::AppState& state, std::string_view current) {
  const UpdateRuntime* runtime = app.update_runtime();
  if (!runtime) return fail(std::string(kUpdateStateUnreadable));
  // Held through the whole rebuild, so a second caller waits and then finds the work done instead
  // of reading the folder twice.
  auto hydrated = runtime->hydrated.lock();
  if (!hydrated) return fail(std::string(kUpdateStateUnreadable));
  if (**hydrated) return {};

  const auto& data_dir = state.data_dir();
  update::PreparedUpdateStatus rebuilt;
  rebuilt.installed_version = std::string(current);
  // Taking the note also removes it, so an update is announced at one start only.
  rebuilt.updated_to = update::take_installed(data_dir, current);
  // What killed installs left beside the bundle goes, off this thread.
  if (auto bundle = bundle_folder())
    boost::asio::post(base::blocking_pool(),
                      [folder = *bundle] { update::settle_after_kill(folder); });
  // Three outcomes: an error, a whole package, or nothing, which leaves the default idle phase. A
  // ready package reports its size as both received and total, so it shows as complete.
  if (auto cached = update::load_cached(data_dir, current); !cached) {
    rebuilt.phase = update::kError;
    rebuilt.error = cached.error();
    rebuilt.silent_update = true;
  } else if (*cached) {
    rebuilt.phase = update::kReady;
    rebuilt.version = (*cached)->version;
    rebuilt.silent_update = true;
    rebuilt.ready = true;
    rebuilt.received = (*cached)->size;
    rebuilt.total = (*cached)->size;
  }
  // Read after the package, so a failure overrides the phase while `ready` and the sizes stay.
  if (auto failure = update::read_failure(data_dir); !failure) {
    rebuilt.phase = update::kError;
    rebuilt.error = failure.error();
  } else if (*failure && (*failure)->operation != update::kCheck) {
    // A failed check says nothing once the launcher has started again: the
    // next check asks afresh.
    const auto& record = **failure;
    const auto running = update::parse_semver(current);
    const auto failed = record.version ? update::parse_semver(*record.version) : std::nullopt;
    // With 0.6.22 running, a failure of 0.6.22 is dropped and one of 0.7.0 is shown. A version
    // that is missing or cannot be parsed proves nothing, so its failure is shown as well.
    if (failed && running && update::precedence(*failed, *running) <= 0) {
      // Out of date: the failed version is already the running one or older.
      (void)update::remove_file_if_present(update::failure_path(data_dir));
    } else {
      rebuilt.phase = update::kError;
      rebuilt.error = record.error;
      // The version of a ready package takes precedence over the failed one.
      if (!rebuilt.version) rebuilt.version = record.version;
      if (record.silent_update) rebuilt.silent_update = true;
    }
  }

  {
    // Taken while `hydrated` is still held, which is the required lock order. Both change
    // together; if the status lock fails, `hydrated` stays false and the next call tries again.
    auto status = runtime->status.lock();
    if (!status) return fail(std::string(kUpdateStateUnreadable));
    **status = rebuilt;
    **hydrated = true;
  }
  // Released before the event, so a listener may call back into `hydrate`.
  hydrated.reset();
  emit_state(app, rebuilt);
  return {};
}

Result<update::PreparedUpdateStatus> software_update_state(state::AppState& state,
                                                           const state::App& app,
                                                           std::string_view current) {
  KS_TRY(hydrate(app, state, current));
  // The runtime cannot be null here, because `hydrate` has already failed in that case.
  auto status = app.update_runtime()->status.lock();
  if (!status) return fail(std::string(kUpdateStateUnreadable));
  return **status;
}

namespace {

// Applies `change` under the status lock, so it must not lock the status again. Without a runtime
// or a readable status, neither the change nor the event happens.
void change_status(const state::App& app,
                   const std::function<void(update::PreparedUpdateStatus&)>& change) {
  const UpdateRuntime* runtime = app.update_runtime();
  if (!runtime) return;
  std::optional<update::PreparedUpdateStatus> copy;
  if (auto status = runtime->status.lock()) {
    change(**status);
    copy = **status;
  }
  if (copy) emit_state(app, *copy);
}

}  // namespace

void set_verifying(const state::App& app, std::string version) {
  change_status(app, [&](update::PreparedUpdateStatus& status) {
    status.version = std::move(version);
    status.silent_update = true;
    status.phase = update::kVerifying;
    status.error.reset();
    status.ready = false;
  });
}

// With `failure_error` the phase is an error although `ready` is true, the same combination
// `hydrate` builds for a package with a recorded failure.
void mark_ready(const state::App& app, const std::optional<std::string>& failure_error,
                std::string version, std::uint64_t size) {
  change_status(app, [&](update::PreparedUpdateStatus& status) {
    status.phase = failure_error ? update::kError : update::kReady;
    status.version = std::move(version);
    status.silent_update = true;
    status.ready = true;
    status.received = size;
    status.total = size;
    status.error = failure_error;
  });
}

}  // namespace services
