#include "core/multiplayer/terracotta_entrances.h"

namespace multiplayer::terracotta {

boost::asio::awaitable<Result<Running>> host(HostRequest request) {
  (void)request;
  co_return fail(std::string(kUnsupported));
}

boost::asio::awaitable<Result<Joined>> join(JoinRequest request) {
  (void)request;
  co_return fail(std::string(kUnsupported));
}

}  // namespace multiplayer::terracotta
