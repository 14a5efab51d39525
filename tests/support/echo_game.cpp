/*
 * Runs a loopback TCP server that sends back what it receives, and a blocking client to talk
 * through whatever stands between them. EchoGame has one thread accepting and one thread per
 * connection, and its destructor joins them all. Both ends put time limits on their sockets, so a
 * silent peer ends a call and does not hang the test.
 */
#include "tests/support/echo_game.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {
namespace {

// After this, a recv or send that waits too long returns -1, which callers treat like any other
// failure.
void time_out_after(int fd, int seconds) {
  timeval wait{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

}  // namespace

int listen_on_loopback_port(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the system picks a free port at bind, and getsockname reads back
  // which one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// port_ is declared before listener_, so its initial 0 is set before this call writes the real
// port.
EchoGame::EchoGame() : listener_(listen_on_loopback_port(port_)) {
  accepting_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // The destructor's shutdown makes accept fail, which ends this thread.
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      echoes_.emplace_back([fd] {
        time_out_after(fd, 10);
        char buffer[16384];
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          // The peer's close, an error, ten seconds of silence or a short send all end the echo.
          if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(fd);
      });
    }
  });
}

EchoGame::~EchoGame() {
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before echoes_ is walked, because this thread is the one that adds to it.
  accepting_.join();
  ::close(listener_);
  for (auto& echo : echoes_) echo.join();
}

Player::Player(std::string_view address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
  ::inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &target.sin_addr);
  // Set before connecting, since on Linux the send limit also bounds connect.
  time_out_after(fd_, 5);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

Player::~Player() {
  ::close(fd_);
}

bool Player::send(std::string_view bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::string Player::receive(std::size_t size) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < size) {
    // Asks for no more than is still wanted, so later bytes stay in the socket for the next call.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool Player::ended() {
  char c;
  // Zero means an orderly end; a timeout gives -1. If data is waiting, one byte is consumed and
  // the answer is false.
  return ::recv(fd_, &c, 1, 0) == 0;
}

// Closes the sending half only: the peer sees the end of the input while this side can still
// receive what is on its way.
void Player::finish_sending() {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace test_support
