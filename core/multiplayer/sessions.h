#pragma once
// The registry of hosted and joined multiplayer sessions, and what the
// headless server asks of it when it releases or ends the core.

#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"

namespace multiplayer {

// One per core process, registered before the first request. Sessions,
// pending joins and starts being prepared are added by hosting and joining.
class Multiplayer {
 public:
  Multiplayer() = default;
  Multiplayer(const Multiplayer&) = delete;
  Multiplayer& operator=(const Multiplayer&) = delete;
};

// Whether a join is pending, a start is being prepared, or a session holds a
// live connection or a running server.
bool has_active(const Multiplayer& sessions);

// Stops every session; dedicated servers are asked to save and stop, never killed.
boost::asio::awaitable<Result<void>> stop_all(Multiplayer& sessions);

}  // namespace multiplayer
