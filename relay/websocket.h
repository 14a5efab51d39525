#pragma once
// The relay client's WebSocket connections behind one interface: the
// stream types (WebSocket over TCP, or over TLS over TCP) and the code
// generated for them stay in websocket_plain.cpp and websocket_tls.cpp, each
// compiled once.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Where a connection goes: the endpoint's own parts, and the server the TCP
// connection really reaches (in a test build, the loopback server that the
// endpoint map names for it, with the test CA trusted beside the system's).
struct Address {
  bool secure = false;
  std::string host;  // sent for the server to choose its certificate, which must carry it
  std::string port;
  std::string host_header;
  std::string path;
  std::string connect_host;
  std::string connect_port;
  std::string ca_file;
};

// The endpoint has passed validate_endpoint(): "wss://..." or a local
// "ws://"; nothing when its authority does not parse.
std::optional<Address> address_of(std::string_view endpoint);

// How a read ended: with a whole message, with the relay's end (its close
// frame, or the stream's end), or with anything else.
enum class Read { message, closed, failed };

struct Received {
  Read outcome = Read::failed;
  bool text = false;
  std::string_view message;  // valid until the next read
};

enum class Control { ping, close };

class Connection {
 public:
  virtual ~Connection() = default;
  // The next message, whole, at most kMessageBytes.
  virtual boost::asio::awaitable<Received> read() = 0;
  // `bytes` as one message in one frame; false when it could not go.
  virtual boost::asio::awaitable<bool> send(std::string_view bytes, bool text) = 0;
  virtual boost::asio::awaitable<bool> ping() = 0;
  // The close handshake, its failures of no concern to anyone.
  virtual boost::asio::awaitable<void> close() = 0;
  // Called with each ping and close frame a read meets; empty: nobody.
  virtual void on_control(std::function<void(Control)> seen) = 0;
};

// TCP, then TLS for wss://, then the WebSocket handshake; `into` stays
// empty when a step fails.
boost::asio::awaitable<void> open(const Address& address, std::unique_ptr<Connection>& into);
boost::asio::awaitable<void> open_plain(const Address& address, std::unique_ptr<Connection>& into);
boost::asio::awaitable<void> open_tls(const Address& address, std::unique_ptr<Connection>& into);

}  // namespace relay
