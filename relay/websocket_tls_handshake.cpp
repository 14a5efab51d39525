/*
 * Emits the handshake that open_tls() calls but, through the extern declaration, doesn't
 * instantiate.
 */
#include "relay/websocket_tls.h"

namespace relay::websocket_stream {

template asio::awaitable<bool> StreamConnection<Secure>::handshake(const Address&);

}  // namespace relay::websocket_stream
