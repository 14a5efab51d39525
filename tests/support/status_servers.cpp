/*
 * Gives tests two kinds of game server on loopback. The fake serves one connection on its own
 * thread: it collects the request, then sends the bytes it was given. That thread fills request_
 * without a lock, so call finish() before reading request(). The peer is a node child process that
 * prints its port as its first line of output and ends when its input is closed.
 */
#include "tests/support/status_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/spawn.h"

namespace test_support {
namespace {

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(address.sin_port);
  return fd;
}

// A VarInt at `position`; nothing when the bytes end first.
std::optional<std::uint32_t> read_varint(std::string_view bytes, std::size_t& position) {
  std::uint32_t value = 0;
  // Five bytes are the most a 32-bit value needs; a fifth that still has its high bit set gives
  // nothing. AC 02 reads as 44 + (2 << 7) = 300.
  for (int index = 0; index < 5 && position < bytes.size(); ++index) {
    const auto byte = static_cast<unsigned char>(bytes[position++]);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string status_varint(std::int32_t value) {
  // Unsigned, so shifts bring in zeros and a negative value ends after five bytes.
  auto bits = static_cast<std::uint32_t>(value);
  std::string out;
  do {
    unsigned char byte = bits & 0x7F;
    bits >>= 7;
    if (bits) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (bits);
  return out;
}

// The outer length counts the packet id, the text length and the text: "{}" becomes 04 00 02 7B
// 7D.
std::string status_packet(std::string_view json_text) {
  std::string body = status_varint(0) + status_varint(static_cast<std::int32_t>(json_text.size()));
  body.append(json_text);
  return status_varint(static_cast<std::int32_t>(body.size())) + body;
}

FakeStatusServer::FakeStatusServer(std::string answer, bool close_after) {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this, answer = std::move(answer), close_after] {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    char chunk[512];
    // Handshake and status request arrive in one write; wait until both are in.
    while (!request_complete()) {
      pollfd wait{client, POLLIN, 0};
      // After five silent seconds the wait ends and the answer is sent anyway.
      if (::poll(&wait, 1, 5000) <= 0) break;
      ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      // MSG_NOSIGNAL makes a client that has left an error here, not a SIGPIPE that ends the test
      // program.
      ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (!close_after) {
      pollfd wait{client, POLLIN, 0};
      while (::poll(&wait, 1, 5000) > 0 && ::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
    }
    ::close(client);
  });
}

FakeStatusServer::~FakeStatusServer() {
  finish();
  ::close(listener_);
}

// The shutdown wakes an accept that is still waiting, so the join returns even if no client came.
// The joinable test lets the destructor call this again.
void FakeStatusServer::finish() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

bool FakeStatusServer::request_complete() const {
  std::size_t position = 0;
  auto length = read_varint(request_, position);
  // The handshake's length does not count its own prefix, so its end is position + length. The 2
  // is the status request: a length byte and a packet id.
  return length && position + static_cast<std::size_t>(*length) + 2 <= request_.size();
}

StatusPeer::StatusPeer(const std::string& server_dir) {
  auto server = platform::spawn({.program = "node",
                                 .arguments = {server_dir + "/server.js"},
                                 .standard_input = platform::StandardStream::pipe(),
                                 .standard_output = platform::StandardStream::pipe()});
  // The destructor skips the descriptors at -1 and the pid of 0 left by this return.
  if (!server) return;
  pid_ = server->pid;
  input_ = server->standard_input.release();
  output_ = server->standard_output.release();
  std::string line;
  char c = 0;
  pollfd wait{output_, POLLIN, 0};
  while (::poll(&wait, 1, 20000) > 0 && ::read(output_, &c, 1) == 1 && c != '\n') line += c;
  // With no line read, port() stays empty.
  if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
}

StatusPeer::~StatusPeer() {
  if (input_ >= 0) ::close(input_);  // the server stops when its input ends
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) (void)platform::reap(pid_);
}

}  // namespace test_support
