#pragma once
// Loopback parts for the transport tests: a running io_context for tasks
// that outlive one call, a game that echoes what it gets, and a player that
// connects to an entrance with blocking calls that time out.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/random_bytes.h"

namespace test_support {

// The runtime background tasks live on; declare it before the handles that
// own such tasks, so that they go first.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Polls `predicate` until it holds or `limit` passes.
template <class Predicate>
bool eventually(Predicate predicate,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A listening socket on 127.0.0.1 with a free port; -1 on failure.
int listen_on_loopback_port(std::uint16_t& port);

// The game: echoes every connection's bytes and closes when its peer does.
class EchoGame {
 public:
  EchoGame();
  ~EchoGame();
  EchoGame(const EchoGame&) = delete;
  EchoGame& operator=(const EchoGame&) = delete;
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> echoes_;
  std::thread accepting_;
};

// A game client of an entrance "HOST:PORT" (IPv4); every call gives up
// after five seconds.
class Player {
 public:
  explicit Player(std::string_view address);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // Up to `size` bytes, fewer when the connection ends or stays silent.
  std::string receive(std::size_t size);
  // True when the peer ended the connection (rather than going silent).
  bool ended();
  void finish_sending();

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace test_support
