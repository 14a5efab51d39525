#pragma once
// The TLS kind of the relay's connections, compiled in three parts for the
// build's sake: websocket_tls.cpp opens the TCP connection and TLS session,
// websocket_tls_handshake.cpp holds the WebSocket handshake, and
// websocket_tls_io.cpp the reads, writes and close.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/websocket_stream.h"

namespace relay::websocket_stream {

using Secure = websocket::stream<EndsAtClose<beast::ssl_stream<beast::tcp_stream>>>;

extern template asio::awaitable<bool> StreamConnection<Secure>::handshake(const Address&);
extern template asio::awaitable<Received> StreamConnection<Secure>::read();
extern template asio::awaitable<bool> StreamConnection<Secure>::send(std::string_view, bool);
extern template asio::awaitable<bool> StreamConnection<Secure>::ping();
extern template asio::awaitable<void> StreamConnection<Secure>::close();

}  // namespace relay::websocket_stream
