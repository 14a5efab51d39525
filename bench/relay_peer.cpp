#include "bench/relay_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace bench {

namespace {

constexpr int kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
constexpr std::size_t kReadBytes = 256 << 10;
constexpr std::size_t kMaxFrame = 1 << 20;

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // read, not yet taken
  std::size_t taken = 0;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  void consume(std::size_t n) {
    taken += n;
    if (taken == in.size()) {
      in.clear();
      taken = 0;
    } else if (taken > (1u << 20)) {
      in.erase(0, taken);
      taken = 0;
    }
  }
  std::string_view unread() const { return std::string_view(in).substr(taken); }
};

// Waits until `ssl`'s socket can go on after `result`; false on a real failure.
bool wait_for(Conn& c, int result) {
  const int error = SSL_get_error(c.ssl, result);
  pollfd p{c.fd, 0, 0};
  if (error == SSL_ERROR_WANT_READ)
    p.events = POLLIN;
  else if (error == SSL_ERROR_WANT_WRITE)
    p.events = POLLOUT;
  else
    return false;
  return ::poll(&p, 1, 30000) > 0;
}

bool write_all(Conn& c, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (!wait_for(c, n)) {
      return false;
    }
  }
  return true;
}

bool read_more(Conn& c) {
  char buffer[16384];
  for (;;) {
    const int n = SSL_read(c.ssl, buffer, sizeof buffer);
    if (n > 0) {
      c.in.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (!wait_for(c, n)) return false;
  }
}

// The payload of `from` (masked with `key`) appended to `out` unmasked.
void unmask_into(std::string& out, const char* from, std::size_t size, const unsigned char key[4]) {
  const std::size_t start = out.size();
  // A plain resize: with resize_and_overwrite here, bytes appended just
  // before went missing now and then on this toolchain.
  out.resize(start + size);
  char* to = out.data() + start;
  std::uint32_t k32;
  std::memcpy(&k32, key, 4);
  const std::uint64_t k64 = (static_cast<std::uint64_t>(k32) << 32) | k32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    word ^= k64;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ key[i & 3]);
}

// The head of the frame at the start of `bytes`, once the whole frame is there.
struct Head {
  int opcode = 0;
  std::size_t at = 0;  // where the payload starts
  std::size_t size = 0;
  unsigned char key[4] = {0, 0, 0, 0};
};
enum class Parsed { whole, partial, bad };

Parsed parse_head(std::string_view bytes, Head& head) {
  if (bytes.size() < 2) return Parsed::partial;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  head.opcode = b[0] & 0x0f;
  const bool masked = b[1] & 0x80;
  std::uint64_t size = b[1] & 0x7f;
  std::size_t at = 2;
  if (size == 126) {
    if (bytes.size() < 4) return Parsed::partial;
    size = (b[2] << 8) | b[3];
    at = 4;
  } else if (size == 127) {
    if (bytes.size() < 10) return Parsed::partial;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | b[2 + i];
    at = 10;
  }
  if (size > kMaxFrame) return Parsed::bad;
  if (masked) {
    if (bytes.size() < at + 4) return Parsed::partial;
    std::memcpy(head.key, b + at, 4);
    at += 4;
  }
  if (bytes.size() < at + size) return Parsed::partial;
  head.at = at;
  head.size = static_cast<std::size_t>(size);
  return Parsed::whole;
}

// A server frame's head for `size` bytes of payload.
void append_head(std::string& out, int opcode, std::size_t size) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> shift));
  }
}

std::string frame(int opcode, std::string_view payload) {
  std::string out;
  append_head(out, opcode, payload.size());
  out.append(payload);
  return out;
}

// The next whole frame, reading as needed (blocking).
bool read_frame(Conn& c, int& opcode, std::string& payload) {
  for (;;) {
    Head head;
    const Parsed parsed = parse_head(c.unread(), head);
    if (parsed == Parsed::bad) return false;
    if (parsed == Parsed::whole) {
      opcode = head.opcode;
      payload.clear();
      unmask_into(payload, c.unread().data() + head.at, head.size, head.key);
      c.consume(head.at + head.size);
      return true;
    }
    if (!read_more(c)) return false;
  }
}

std::string text_field(std::string_view json, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string_view::npos) return {};
  const auto start = at + needle.size();
  return std::string(json.substr(start, json.find('"', start) - start));
}

long number_field(std::string_view json, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = json.find(needle);
  if (at == std::string_view::npos) return -1;
  return std::strtol(json.data() + at + needle.size(), nullptr, 10);
}

bool websocket_handshake(Conn& c) {
  std::size_t end;
  while ((end = c.in.find("\r\n\r\n")) == std::string::npos)
    if (c.in.size() > 16384 || !read_more(c)) return false;
  std::string head = c.in.substr(0, end);
  c.consume(end + 4);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto at = lower.find("sec-websocket-key:");
  if (at == std::string::npos) return false;
  std::size_t start = at + 18;
  while (start < head.size() && head[start] == ' ') ++start;
  const std::string key = head.substr(start, head.find("\r\n", start) - start);
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char accept[64];
  const int size = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(size)) + "\r\n\r\n";
  return write_all(c, answer);
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The host's control connection: messages for it come from the guests'
// threads and go out on its own, which alone uses its TLS session.
struct Control {
  std::unique_ptr<Conn> conn;
  std::mutex mutex;
  std::deque<std::string> outgoing;
  int wake[2] = {-1, -1};
  ~Control() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void send(std::string message) {
    {
      std::lock_guard lock(mutex);
      outgoing.push_back(frame(kText, message));
    }
    (void)!::write(wake[1], "x", 1);
  }
};

struct Waiter {
  std::mutex mutex;
  std::condition_variable arrived;
  std::unique_ptr<Conn> host;
};

}  // namespace

struct RelayPeer::State {
  test_support::TempDir folder;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::unique_ptr<test_support::TestEndpoints> endpoints;
  std::thread acceptor;

  std::mutex mutex;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::set<int> open;
  std::shared_ptr<Control> control;
  std::map<long, std::shared_ptr<Waiter>> waiting;
  long next_id = 0;
  std::atomic<double> pair_cpu{0};

  void serve(int fd);
  void host_control(std::unique_ptr<Conn> conn);
  void guest(std::unique_ptr<Conn> conn);
  void host_data(std::unique_ptr<Conn> conn, long id);
  static void pair(Conn& guest, Conn& host, const std::function<void()>& tick);
};

void RelayPeer::State::serve(int fd) {
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->ssl = SSL_new(tls);
  SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(conn->ssl, fd);
  if (SSL_accept(conn->ssl) != 1 || !websocket_handshake(*conn)) return;
  int opcode = 0;
  std::string message;
  if (!read_frame(*conn, opcode, message) || opcode != kText) return;
  const std::string type = text_field(message, "type");
  if (type == "create") {
    host_control(std::move(conn));
  } else if (type == "check") {
    if (!write_all(*conn, frame(kText, R"({"type":"ok"})"))) return;
    while (read_frame(*conn, opcode, message))
      if (opcode == kClose) {
        (void)write_all(*conn, frame(kClose, message));
        break;
      }
  } else if (type == "join") {
    guest(std::move(conn));
  } else if (type == "host_data") {
    host_data(std::move(conn), number_field(message, "id"));
  }
}

void RelayPeer::State::host_control(std::unique_ptr<Conn> conn) {
  const std::string created = R"({"type":"created","room":"room-1","token":")" +
                              std::string(64, 't') + R"(","expires":)" +
                              std::to_string(std::time(nullptr) + 3600) + R"(,"region":"bench"})";
  if (!write_all(*conn, frame(kText, created))) return;
  auto control = std::make_shared<Control>();
  if (::pipe(control->wake) != 0) return;
  control->conn = std::move(conn);
  Conn& c = *control->conn;
  set_nonblocking(c.fd);
  {
    std::lock_guard lock(mutex);
    this->control = control;
  }
  for (bool open = true; open;) {
    std::deque<std::string> out;
    {
      std::lock_guard lock(control->mutex);
      out.swap(control->outgoing);
    }
    for (const auto& message : out)
      if (!write_all(c, message)) open = false;
    // Whatever the host sent: pings are answered, a close ends it.
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(c.ssl, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) open = false;
      break;
    }
    for (;;) {
      Head head;
      const Parsed parsed = parse_head(c.unread(), head);
      if (parsed == Parsed::bad) open = false;
      if (parsed != Parsed::whole) break;
      const int opcode = head.opcode;
      std::string payload;
      unmask_into(payload, c.unread().data() + head.at, head.size, head.key);
      c.consume(head.at + head.size);
      if (opcode == kPing) open = open && write_all(c, frame(kPong, payload));
      if (opcode == kClose) {
        (void)write_all(c, frame(kClose, payload));
        open = false;
      }
    }
    if (!open) break;
    pollfd wait[2] = {{c.fd, POLLIN, 0}, {control->wake[0], POLLIN, 0}};
    if (::poll(wait, 2, 1000) < 0) break;
    if (wait[1].revents & POLLIN) {
      char drain[64];
      (void)!::read(control->wake[0], drain, sizeof drain);
    }
  }
  std::lock_guard lock(mutex);
  if (this->control == control) this->control.reset();
}

void RelayPeer::State::guest(std::unique_ptr<Conn> conn) {
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Control> host;
  long id = 0;
  {
    std::lock_guard lock(mutex);
    host = control;
    id = ++next_id;
    waiting[id] = waiter;
  }
  if (!host) {
    (void)write_all(*conn, frame(kText, R"({"type":"error","message":"no room"})"));
    return;
  }
  host->send(R"({"type":"connect","id":)" + std::to_string(id) + R"(,"key":"k"})");
  std::unique_ptr<Conn> host_side;
  {
    std::unique_lock lock(waiter->mutex);
    waiter->arrived.wait_for(lock, std::chrono::seconds(5),
                             [&] { return waiter->host != nullptr; });
    host_side = std::move(waiter->host);
  }
  {
    std::lock_guard lock(mutex);
    waiting.erase(id);
  }
  if (!host_side) return;
  if (!write_all(*conn, frame(kText, R"({"type":"joined"})"))) return;
  timespec start{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  pair(*conn, *host_side, [&] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    pair_cpu = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
  });
}

void RelayPeer::State::host_data(std::unique_ptr<Conn> conn, long id) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex);
    if (auto found = waiting.find(id); found != waiting.end()) waiter = found->second;
  }
  if (!waiter) return;
  std::lock_guard lock(waiter->mutex);
  waiter->host = std::move(conn);
  waiter->arrived.notify_all();
}

// Both ways at once in this one thread, which alone uses both TLS sessions:
// each read takes every whole frame it holds, unmasked, to the other side.
void RelayPeer::State::pair(Conn& guest, Conn& host, const std::function<void()>& tick) {
  set_nonblocking(guest.fd);
  set_nonblocking(host.fd);
  struct Way {
    Conn* from;
    Conn* to;
    std::string out;   // being written: unchanged until all of it is out
    std::string next;  // the frames after it
    std::size_t sent = 0;
    bool ended = false;  // its close frame is queued
    bool done = false;   // and gone out
  };
  Way ways[2] = {{&guest, &host}, {&host, &guest}};
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    bool moved = false;
    bool failed = false;
    short events[2] = {0, 0};  // guest, host
    auto events_of = [&](Conn* c) -> short& { return events[c == &guest ? 0 : 1]; };
    for (int w = 0; w < 2; ++w) {
      Way& way = ways[w];
      Way& back = ways[1 - w];
      while (way.sent < way.out.size()) {
        const int n =
            SSL_write(way.to->ssl, way.out.data() + way.sent,
                      static_cast<int>(std::min<std::size_t>(way.out.size() - way.sent, 1 << 30)));
        if (n > 0) {
          way.sent += static_cast<std::size_t>(n);
          moved = true;
          continue;
        }
        const int error = SSL_get_error(way.to->ssl, n);
        if (error == SSL_ERROR_WANT_WRITE)
          events_of(way.to) |= POLLOUT;
        else if (error == SSL_ERROR_WANT_READ)
          events_of(way.to) |= POLLIN;
        else
          failed = true;
        break;
      }
      if (way.sent == way.out.size()) {
        way.out.clear();
        way.sent = 0;
        way.out.swap(way.next);
        if (way.ended && way.out.empty()) way.done = true;
        if (!way.out.empty()) moved = true;
      }
      if (way.ended || way.next.size() > (1u << 20)) continue;
      const int n = SSL_read(way.from->ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        moved = true;
        way.from->in.append(buffer.data(), static_cast<std::size_t>(n));
        for (;;) {
          Head head;
          const std::string_view unread = way.from->unread();
          const Parsed parsed = parse_head(unread, head);
          if (parsed == Parsed::bad) failed = true;
          if (parsed != Parsed::whole) break;
          const char* payload = unread.data() + head.at;
          if (head.opcode == kPing) {
            std::string answer;
            unmask_into(answer, payload, head.size, head.key);
            back.next += frame(kPong, answer);
          } else if (head.opcode != kPong) {
            append_head(way.next, head.opcode, head.size);
            unmask_into(way.next, payload, head.size, head.key);
          }
          way.from->consume(head.at + head.size);
          if (head.opcode == kClose) {
            way.ended = true;
            break;
          }
        }
      } else {
        const int error = SSL_get_error(way.from->ssl, n);
        if (error == SSL_ERROR_WANT_READ) {
          events_of(way.from) |= POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
          events_of(way.from) |= POLLOUT;
        } else {
          // The connection ended without its close frame: end the other too.
          way.next += frame(kClose, {});
          way.ended = true;
          moved = true;
        }
      }
    }
    tick();
    if (failed || (ways[0].done && ways[1].done)) return;
    if (moved) continue;
    pollfd wait[2] = {{guest.fd, events[0], 0}, {host.fd, events[1], 0}};
    if (::poll(wait, 2, 30000) <= 0) return;
  }
}

RelayPeer::RelayPeer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  test_support::write_server_certificate({"relay.vantlock.app"}, s.folder / "relay.pem",
                                         s.folder / "relay.key");
  s.tls = SSL_CTX_new(TLS_server_method());
  if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, (s.folder / "relay.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.tls, (s.folder / "relay.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  s.port = ntohs(address.sin_port);
  s.endpoints = std::make_unique<test_support::TestEndpoints>(s.port);
  s.acceptor = std::thread([&s] {
    for (;;) {
      const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(s.mutex);
      if (s.stopping) {
        ::close(fd);
        return;
      }
      s.open.insert(fd);
      s.threads.emplace_back([&s, fd] {
        ::pthread_setname_np(::pthread_self(), "relay-peer");
        s.serve(fd);
        std::lock_guard lock(s.mutex);
        s.open.erase(fd);
      });
    }
  });
}

RelayPeer::~RelayPeer() {
  State& s = *state_;
  s.endpoints.reset();
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  if (s.listener >= 0) ::shutdown(s.listener, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    threads.swap(s.threads);
  }
  for (auto& thread : threads) thread.join();
  if (s.listener >= 0) ::close(s.listener);
  if (s.tls) SSL_CTX_free(s.tls);
}

double RelayPeer::pair_cpu_seconds() const {
  return state_->pair_cpu.load();
}

std::uint16_t RelayPeer::port() const {
  return state_->port;
}

}  // namespace bench
