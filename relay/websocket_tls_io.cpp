/*
 * Emits the TLS connection's read, send, ping and close, which its virtual table needs at link
 * time.
 */
#include "relay/websocket_tls.h"

namespace relay::websocket_stream {

template asio::awaitable<Received> StreamConnection<Secure>::read();
template asio::awaitable<bool> StreamConnection<Secure>::send(std::string_view, bool);
template asio::awaitable<bool> StreamConnection<Secure>::ping();
template asio::awaitable<void> StreamConnection<Secure>::close();

}  // namespace relay::websocket_stream
