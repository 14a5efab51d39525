/*
 * Emits the members that the header declares extern; without them, linking the plain connection
 * would fail on undefined symbols.
 */
#include "relay/websocket_plain.h"

namespace relay::websocket_stream {

template asio::awaitable<Received> StreamConnection<Plain>::read();
template asio::awaitable<bool> StreamConnection<Plain>::send(std::string_view, bool);
template asio::awaitable<bool> StreamConnection<Plain>::ping();
template asio::awaitable<void> StreamConnection<Plain>::close();

}  // namespace relay::websocket_stream
