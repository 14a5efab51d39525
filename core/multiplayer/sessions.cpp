#include "core/multiplayer/sessions.h"

namespace multiplayer {

// Until hosting and joining exist no session can be registered, so there is
// never anything active and nothing to stop.
bool has_active(const Multiplayer&) {
  return false;
}

boost::asio::awaitable<Result<void>> stop_all(Multiplayer&) {
  co_return Result<void>{};
}

}  // namespace multiplayer
