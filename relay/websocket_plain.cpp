/*
 * Connects, then shakes hands, and fills `into` last, so a failed step destroys the connection and
 * leaves `into` untouched.
 */
#include "relay/websocket_plain.h"

namespace relay {

using namespace websocket_stream;

asio::awaitable<void> open_plain(const Address& address, std::unique_ptr<Connection>& into) {
  // No TLS settings to keep alive, hence the null.
  auto connection =
      std::make_unique<StreamConnection<Plain>>(nullptr, co_await asio::this_coro::executor);
  if (!co_await connection->connect(address)) co_return;
  if (!co_await connection->handshake(address)) co_return;
  into = std::move(connection);
}

}  // namespace relay
