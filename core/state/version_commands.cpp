/*
 * Gives the version list as JSON, either fetched through a network client or taken from the cache
 * under the data directory.
 */
#include "core/state/version_commands.h"

#include "core/base/json.h"
#include "core/net/version_list.h"
#include "core/state/app_state.h"

namespace state {

boost::asio::awaitable<Result<json::value>> versions(AppState& state) {
  // Failing to get a client ends the call before any fetch.
  KS_CO_TRY_ASSIGN(auto client, net::state_client(state.http_client()));
  co_return co_await net::fetch_version_list(client, state.data_dir());
}

Result<json::value> versions_cached(AppState& state) {
  return net::cached_version_list(state.data_dir());
}

}  // namespace state
