#pragma once
// The command that asks the update service whether a newer launcher exists.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/services/update/feed.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace services {

// Fetches and validates the feed for the running version `current`, keeps
// the result in the state, records a failure (and removes an old check
// failure after a success), and starts preparing a newer silent update.
boost::asio::awaitable<Result<update::UpdateStatus>> check_software_update(
    state::AppState& state, std::shared_ptr<state::App> app, std::string current);

}  // namespace services
