/*
 * Prepares Java 21 in a fixed order: network client, connectivity check, file-task lock, then the
 * runtime itself. Each step that fails ends the coroutine with its error.
 */
#include "core/assistant/automation/java_install.h"

#include <atomic>
#include <memory>

#include "core/base/async_mutex.h"
#include "core/game/java/java_runtimes.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"

namespace assistant::automation {

boost::asio::awaitable<Result<std::string>> install_java(state::AppState& state) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  // The guard is a local of the coroutine, so it stays alive across the await below.
  base::AsyncMutex::Guard operation = state.operation_lock().try_lock();
  if (!operation.owns_lock()) co_return fail(std::string(kInstallBusy));
  KS_CO_TRY_ASSIGN(
      std::string java,
      co_await game::java::ensure(state, 21, true, std::make_shared<std::atomic<bool>>(false)));
  co_return std::string(kJavaReadyPrefix) + java;
}

}  // namespace assistant::automation
