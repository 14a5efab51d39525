#pragma once
// The plain kind of the relay's connections (ws:// on this machine),
// compiled in two parts for the build's sake: websocket_plain.cpp opens a
// connection, websocket_plain_io.cpp holds its reads, writes and close.

#include "relay/websocket_stream.h"

namespace relay::websocket_stream {

using Plain = websocket::stream<EndsAtClose<beast::tcp_stream>>;

extern template asio::awaitable<Received> StreamConnection<Plain>::read();
extern template asio::awaitable<bool> StreamConnection<Plain>::send(std::string_view, bool);
extern template asio::awaitable<bool> StreamConnection<Plain>::ping();
extern template asio::awaitable<void> StreamConnection<Plain>::close();

}  // namespace relay::websocket_stream
