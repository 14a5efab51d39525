/*
 * Runs one update check: fetches the feed, then either records the failure or stores the result
 * and, when an available update is silent, starts preparing it in the background. After a success,
 * an earlier check failure is cleared from disk, then from the shared status, and the pages get an
 * event. Each lock sits in a small scope that closes before the next co_await or emit.
 */
#include "core/services/update_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/update_folder.h"
#include "core/services/update_install.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"

namespace services {

boost::asio::awaitable<Result<update::UpdateStatus>> check_software_update(
    state::AppState& state, std::shared_ptr<state::App> app, std::string current) {
  KS_CO_TRY(hydrate(*app, state, current));
  const UpdateRuntime* runtime = app->update_runtime();
  const auto& data_dir = state.data_dir();

  // Starting out as a failure lets a missing client take the same recording path as a failed
  // fetch.
  Result<update::UpdateStatus> checked = fail(std::string(net::kCompatibleClientFailed));
  if (auto compatible = net::compatible_client())
    checked = co_await update::fetch_resilient(*compatible, net::alternate_clients(),
                                               std::string(net::kUpdateFeed), current);
  if (!checked) {
    bool silent = false;
    if (auto status = runtime->status.lock()) silent = (*status)->silent_update;
    co_return fail(
        record_failure(*app, data_dir, std::nullopt, silent, update::kCheck, checked.error()));
  }

  // A success ends an earlier check failure; other failures stay.
  if (auto stored = update::read_failure(data_dir);
      stored && *stored && (*stored)->operation == update::kCheck) {
    // The file goes first: if its removal fails, the shared status is left untouched.
    if (!update::remove_file_if_present(update::failure_path(data_dir)))
      co_return fail(std::string(update::kRemoveFailed));
    std::optional<update::PreparedUpdateStatus> copy;
    if (auto status = runtime->status.lock()) {
      // An error with a different text stays, along with its phase; a cleared one falls back to
      // ready or idle, depending on whether a package is ready.
      if ((*status)->error == (*stored)->error) {
        (*status)->error.reset();
        if ((*status)->phase == update::kError)
          (*status)->phase = (*status)->ready ? update::kReady : update::kIdle;
      }
      copy = **status;
    }
    if (copy) app->emit(state::AppEvent::software_update_state, update::to_json(*copy));
  }

  {
    // A new object is swapped in rather than the old one changed, so holders of the earlier result
    // keep it as it was.
    auto kept = state.update_status.lock();
    if (!kept) co_return fail(std::string(kUpdateStateUnreadable));
    **kept = std::make_shared<const update::UpdateStatus>(*checked);
  }
  // A silent update is prepared in the background; it records its own failures.
  if (checked->available && checked->silent_update &&
      runtime->exit_state() == UpdateRuntime::running) {
    // Captures would die with the lambda object while the coroutine still runs, so everything
    // comes in as parameters, which live in the coroutine frame. The state is only a reference and
    // must outlive the task.
    auto preparation = [](std::shared_ptr<state::App> app, state::AppState& state,
                          update::UpdateStatus status,
                          std::string current) -> boost::asio::awaitable<void> {
      (void)co_await prepare_update(std::move(app), state, std::move(status), std::move(current));
    };
    base::spawn_owned(co_await boost::asio::this_coro::executor,
                      preparation(app, state, *checked, current));
  }
  // The task was given its own copy, so moving from checked takes nothing from it.
  co_return std::move(*checked);
}

}  // namespace services
