/*
 * Runs an HTTP server on its own thread and answers each GET or POST with the reply configured at
 * that moment, after logging the request. The test's thread and the handlers share the reply, the
 * log and the stop flag under one mutex. Stalled answers sleep on a condition variable until the
 * destructor raises the flag.
 */
#include "tests/support/bridge_fake.h"

#include <httplib.h>

#include <chrono>

#include "tests/support/temp_dir.h"

namespace test_support {

BridgeFake::BridgeFake() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    BridgeReply reply;
    {
      // The reply is copied under the lock, so a later reply() changes only later requests.
      std::unique_lock lock(mutex_);
      log_.push_back({request.method, request.target, request.get_header_value("Host"),
                      request.get_header_value("Authorization"),
                      request.get_header_value("Content-Type"), request.body});
      reply = reply_;
      // The request is already logged, and waiting gives up the mutex, so requests() works during
      // the stall.
      if (reply.stall_head) {
        released_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
    response.status = reply.status;
    if (!reply.location.empty()) response.set_header("Location", reply.location);
    if (!reply.stall_body_after) {
      response.set_content(reply.body, "application/json");
      return;
    }
    // The full length is announced but only this many bytes follow, say 4 of 11. The count must
    // not exceed the body's size.
    const std::size_t sent = *reply.stall_body_after;
    response.set_content_provider(
        reply.body.size(), "application/json",
        [this, body = reply.body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < sent) {
            sink.write(body.data() + offset, sent - offset);
            return true;
          }
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return stopping_; });
          return false;
        });
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost, and its thread never end.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BridgeFake::~BridgeFake() {
  {
    // Setting the flag under the mutex keeps a handler about to sleep from missing the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Stalled handlers must return before the server's thread can be joined.
  released_.notify_all();
  server_->stop();
  thread_.join();
}

void BridgeFake::reply(BridgeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<BridgeRequest> BridgeFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void BridgeFake::announce(const std::filesystem::path& game_dir) const {
  write_file(game_dir / "vantlock-bridge.json",
             R"({"host":"127.0.0.1","port":)" + std::to_string(port_) + "}");
}

}  // namespace test_support
