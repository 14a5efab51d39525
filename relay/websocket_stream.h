#pragma once
// The one implementation of the relay's Connection, for either stream type:
// websocket_plain.cpp and websocket_tls.cpp each instantiate it for their
// own, and nothing else includes this.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <utility>

#include "relay/relay_client.h"
#include "relay/websocket.h"

namespace relay::websocket_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A lowest layer whose WebSocket connection ends with the close frames:
// once the relay's has come (or ours has gone out after a frame we refused),
// the socket closes at once rather than waiting for the relay to end the TLS
// session and the TCP connection, or to drop them. The close frame, inside
// TLS, is what marks the end of the data.
template <class Layer>
class EndsAtClose : public Layer {
 public:
  using Layer::Layer;
};

template <class Layer>
void teardown(beast::role_type, EndsAtClose<Layer>& stream, beast::error_code& error) {
  beast::get_lowest_layer(stream).socket().close(error);
}

template <class Layer, class Handler>
void async_teardown(beast::role_type, EndsAtClose<Layer>& stream, Handler&& handler) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

template <class Ws>
class StreamConnection final : public Connection {
 public:
  // `keep` is what the stream needs to outlive it (the TLS settings).
  template <class... Args>
  explicit StreamConnection(std::shared_ptr<const void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(relay::kMessageBytes);
    // One frame per message, written at once: the game's small packets must
    // not wait in a buffer.
    ws_.auto_fragment(false);
    // A client masks what it sends through this buffer: as large as the
    // pipe's reads, a message goes down to TLS in one write, so in records
    // as large as TLS allows, rather than in pieces of the default 4 KiB.
    ws_.write_buffer_bytes(relay::kPipeBufferBytes);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = relay::kOpen;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closed_ = true;
      if (!seen_) return;
      if (kind == websocket::frame_type::ping) seen_(Control::ping);
      if (kind == websocket::frame_type::close) seen_(Control::close);
    });
  }

  Ws& ws() { return ws_; }

  // Resolves and connects the TCP connection beneath.
  asio::awaitable<bool> connect(const Address& address);
  asio::awaitable<bool> handshake(const Address& address);

  asio::awaitable<Received> read() override;
  asio::awaitable<bool> send(std::string_view bytes, bool text) override;
  asio::awaitable<bool> ping() override;
  asio::awaitable<void> close() override;
  void on_control(std::function<void(Control)> seen) override { seen_ = std::move(seen); }

 private:
  std::shared_ptr<const void> keep_;
  Ws ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
  std::function<void(Control)> seen_;
};

template <class Ws>
asio::awaitable<bool> StreamConnection<Ws>::connect(const Address& address) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(address.connect_host, address.connect_port, kNoThrow);
  if (resolve_error) co_return false;
  auto& lowest = beast::get_lowest_layer(ws_);
  auto [connect_error, _] = co_await lowest.async_connect(addresses, kNoThrow);
  if (connect_error) co_return false;
  beast::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  co_return true;
}

template <class Ws>
asio::awaitable<bool> StreamConnection<Ws>::handshake(const Address& address) {
  auto [error] = co_await ws_.async_handshake(address.host_header, address.path, kNoThrow);
  co_return !error;
}

template <class Ws>
asio::awaitable<Received> StreamConnection<Ws>::read() {
  buffer_.clear();
  auto [error, size] = co_await ws_.async_read(buffer_, kNoThrow);
  Received received;
  if (!error) {
    received.outcome = Read::message;
    received.text = ws_.got_text();
    received.message = {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  } else if (closed_ || error == websocket::error::closed || error == asio::error::eof) {
    // The relay's close frame is its end, whatever became of the connection
    // after it.
    received.outcome = Read::closed;
  }
  co_return received;
}

template <class Ws>
asio::awaitable<bool> StreamConnection<Ws>::send(std::string_view bytes, bool text) {
  ws_.text(text);
  auto [error, written] =
      co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !error;
}

template <class Ws>
asio::awaitable<bool> StreamConnection<Ws>::ping() {
  auto [error] = co_await ws_.async_ping({}, kNoThrow);
  co_return !error;
}

template <class Ws>
asio::awaitable<void> StreamConnection<Ws>::close() {
  co_await ws_.async_close(websocket::close_code::normal, kNoThrow);
}

}  // namespace relay::websocket_stream
