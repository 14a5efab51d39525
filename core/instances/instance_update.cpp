/*
 * Changes one instance's settings and, if that turned the companion switch on, runs the install.
 * update_core validates first, makes the change in one database update, and starts the install
 * only after that update has succeeded.
 */
#include "core/instances/instance_update.h"

#include <atomic>
#include <memory>

#include "core/game/install/companion_ensure.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace instances {

boost::asio::awaitable<Result<std::string>> update_core(state::AppState& state, std::string id,
                                                        std::string name, std::uint32_t memory_mb,
                                                        std::optional<bool> auto_vantlock_game) {
  KS_CO_TRY(state::validate_name(name));
  KS_CO_TRY(state::validate_memory(memory_mb));

  auto switch_on = [&](state::Database& db) -> Result<bool> {
    for (auto& instance : db.instances) {
      if (instance.id != id) continue;
      instance.name = std::string(state::trim_white_space(name));
      instance.memory_mb = memory_mb;
      // Read before the assignment below, so only off to on gives true; on to on, or an absent
      // switch, gives false.
      const bool was_on = instance.auto_vantlock_game;
      if (auto_vantlock_game) instance.auto_vantlock_game = *auto_vantlock_game;
      return !was_on && instance.auto_vantlock_game;
    }
    return fail(std::string(kUpdateInstanceMissing));
  };
  // switch_on refers to this coroutine's parameters, which stay alive in its frame during the
  // wait. That is also why `id` is moved only afterwards.
  auto switched_on = co_await state.try_update_db(std::move(switch_on));
  if (!switched_on) co_return fail(std::move(switched_on).error());
  if (!*switched_on) co_return std::string();

  // Nothing here keeps the flag to raise it, so the install cannot be cancelled from this call.
  base::CancelFlag never_cancelled = std::make_shared<std::atomic<bool>>(false);
  auto installed = co_await game::install::ensure(state, std::move(id), never_cancelled);
  if (!installed) co_return std::string(kCompanionInstallUnfinished) + installed.error();
  co_return std::move(*installed);
}

boost::asio::awaitable<Result<std::string>> update_instance(
    state::AppState& state, std::string id, std::string name, std::uint32_t memory_mb,
    std::optional<bool> auto_vantlock_game) {
  co_return co_await update_core(state, std::move(id), std::move(name), memory_mb,
                                 auto_vantlock_game);
}

}  // namespace instances
