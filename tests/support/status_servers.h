#pragma once
// Game servers on 127.0.0.1 for the status-ping tests: a raw fake that
// answers with fixed bytes (for broken answers), and the npm peer, a real
// game server implementation.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

// The protocol's VarInt bytes of a number.
std::string status_varint(std::int32_t value);
// A status response packet carrying `json_text`.
std::string status_packet(std::string_view json_text);

// Takes one connection, reads the client's two packets, answers with fixed
// bytes and then either closes or waits for the client to leave.
class FakeStatusServer {
 public:
  explicit FakeStatusServer(std::string answer, bool close_after = true);
  ~FakeStatusServer();
  FakeStatusServer(const FakeStatusServer&) = delete;
  FakeStatusServer& operator=(const FakeStatusServer&) = delete;
  // Waits for the server's side of the exchange to end.
  void finish();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& request() const { return request_; }

 private:
  bool request_complete() const;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The npm peer of tests/support/status_server ("Kestrove test", 1.20.1,
// players Alex and Steve). Stops when the object goes away.
class StatusPeer {
 public:
  explicit StatusPeer(const std::string& server_dir);
  ~StatusPeer();
  StatusPeer(const StatusPeer&) = delete;
  StatusPeer& operator=(const StatusPeer&) = delete;
  // The port it listens on; nothing when it did not start.
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::optional<std::uint16_t> port_;
};

}  // namespace test_support
