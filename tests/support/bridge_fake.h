#pragma once
// A plain-HTTP server on 127.0.0.1 that plays the companion mod's bridge
// badly or well: it answers every path with one configured reply, which can
// be an error status, a redirect, a body that is not JSON or too large, or
// no answer at all, and logs what arrived.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

struct BridgeReply {
  int status = 200;
  std::string body = R"({"ok":true})";
  std::string location;                         // non-empty: sent as Location
  bool stall_head = false;                      // no answer until the fake stops
  std::optional<std::size_t> stall_body_after;  // send this many body bytes, then nothing
};

struct BridgeRequest {
  std::string method;
  std::string target;  // path and query
  std::string host;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class BridgeFake {
 public:
  BridgeFake();
  ~BridgeFake();
  BridgeFake(const BridgeFake&) = delete;
  BridgeFake& operator=(const BridgeFake&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(BridgeReply reply);
  std::vector<BridgeRequest> requests() const;

  // Writes vantlock-bridge.json for this fake's port into `game_dir`.
  void announce(const std::filesystem::path& game_dir) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  BridgeReply reply_;
  std::vector<BridgeRequest> log_;
};

}  // namespace test_support
