#pragma once
// The commands `versions` and `versions_cached` over the application state.

#include <boost/asio/awaitable.hpp>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace state {

boost::asio::awaitable<Result<json::value>> versions(AppState& state);

// Never fails: the cache, or the built-in list.
Result<json::value> versions_cached(AppState& state);

}  // namespace state
