// The multiplayer transports' byte pipes beside socat over loopback TCP:
// throughput of one bulk transfer and the round trip of a 64-byte message,
// through the P2P pipe and through the relay client (host and join against
// the loopback relay fake), and the memory of 64 game connections piped at
// once through the relay. `--p2p`: the P2P rows alone. `--smoke`: a tiny transfer through the P2P
// pipe and four connections through the relay, without socat. `--relay`:
// the relay client's bulk pipe through the bench's own relay (relay_peer.h),
// beside socat through a relay of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/relay_peer.h"
#include "bench/smoke.h"
#include "core/multiplayer/p2p.h"
#include "core/net/service_addresses.h"
#include "platform/spawn.h"
#include "relay/relay_client.h"
#include "tests/support/echo_game.h"
#include "tests/support/https_fake.h"
#include "tests/support/relay_fake.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Reads everything a connection sends until it ends; reports the count.
class Sink {
 public:
  Sink() : listener_(test_support::listen_on_loopback_port(port_)) {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "sink");
      const int fd = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buffer(1 << 16);
      for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) received_ += n;
      ::close(fd);
    });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void wait() {
    thread_.join(), thread_ = std::thread([] {});
  }
  std::size_t received() const { return received_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::size_t received_ = 0;
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return -1;
}

// MiB/s of `bytes` sent into the entrance on `port` and counted by `sink`.
double throughput(std::uint16_t port, Sink& sink, std::size_t bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  const std::string chunk(1 << 16, 'x');
  const auto started = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    if (::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL) <= 0) break;
  ::shutdown(fd, SHUT_WR);
  sink.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  return sink.received() / (1024.0 * 1024.0) / seconds;
}

// Median microseconds for 64 bytes to come back through the entrance.
double round_trip(std::uint16_t port, int count) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  std::vector<double> times;
  char message[64] = {};
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != sizeof message) break;
    std::size_t got = 0;
    while (got < sizeof message) {
      const ssize_t n = ::recv(fd, message + got, sizeof message - got, 0);
      if (n <= 0) break;
      got += n;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  ::close(fd);
  if (times.empty()) return 0;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// The P2P pipe as a forwarder: every connection to the returned port is
// piped to `target`.
std::uint16_t p2p_forwarder(test_support::Loop& loop, std::uint16_t target) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto serve = [](std::shared_ptr<tcp::acceptor> acceptor,
                  std::uint16_t target) -> asio::awaitable<void> {
    for (;;) {
      tcp::socket in = co_await acceptor->async_accept(asio::use_awaitable);
      auto one = [](tcp::socket in, std::uint16_t target) -> asio::awaitable<void> {
        tcp::socket out(in.get_executor());
        co_await out.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target),
                                   asio::use_awaitable);
        co_await multiplayer::p2p::pipe(in, out);
      };
      asio::co_spawn(acceptor->get_executor(), one(std::move(in), target), asio::detached);
    }
  };
  asio::co_spawn(loop.context(), serve(acceptor, target), asio::detached);
  return port;
}

// socat forwarding a loopback port to `target`; its pid.
pid_t socat_forwarder(std::uint16_t listen, std::uint16_t target, bool fork) {
  auto started =
      platform::spawn({.program = "socat",
                       .arguments = {"-b65536",
                                     "TCP-LISTEN:" + std::to_string(listen) +
                                         ",bind=127.0.0.1,reuseaddr" + (fork ? ",fork" : ""),
                                     "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"}});
  return started ? started->pid : 0;
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(test_support::listen_on_loopback_port(port));
  return port;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  (void)platform::reap(pid);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// CPU seconds of this process's threads by name.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 > stat.size()) continue;  // it just ended
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;  // up to utime
    double user = 0, system = 0;
    fields >> user >> system;
    out[name] += (user + system) / tick;
  }
  return out;
}

void name_thread(test_support::Loop& loop, const char* name) {
  loop.run([](const char* name) -> asio::awaitable<void> {
    ::pthread_setname_np(::pthread_self(), name);
    co_return;
  }(name));
}

// Whether a socket of this host listens on the loopback `port`.
bool listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

// socat carrying the relay's path with TLS as the relay client does: an
// entrance forwarding over TLS to a relay, which forwards over TLS to the
// host's side, which hands the bytes to `target`. The entrance's port; the
// three pids in `pids`.
std::uint16_t socat_relay_chain(std::uint16_t target, const std::filesystem::path& pem,
                                std::vector<pid_t>& pids) {
  const std::uint16_t entrance = free_port(), relay = free_port(), host = free_port();
  auto start = [&](std::vector<std::string> arguments) {
    auto started = platform::spawn({.program = "socat", .arguments = std::move(arguments)});
    pids.push_back(started ? started->pid : 0);
  };
  const std::string tls_server = ",bind=127.0.0.1,reuseaddr,cert=" + pem.string() + ",verify=0";
  start({"-b65536", "OPENSSL-LISTEN:" + std::to_string(host) + tls_server,
         "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"});
  start({"-b65536", "OPENSSL-LISTEN:" + std::to_string(relay) + tls_server,
         "OPENSSL:127.0.0.1:" + std::to_string(host) + ",verify=0,nodelay"});
  start({"-b65536", "TCP-LISTEN:" + std::to_string(entrance) + ",bind=127.0.0.1,reuseaddr",
         "OPENSSL:127.0.0.1:" + std::to_string(relay) + ",verify=0,nodelay"});
  // Each takes one connection, so none is probed: the entrance connects on
  // once the other two listen.
  for (const std::uint16_t port : {host, relay}) {
    for (int attempt = 0; attempt < 250 && !listening(port); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return entrance;
}

// One socat forwarding into a sink of its own: the plain peer of the pipes.
double plain_socat_throughput(std::size_t bytes) {
  Sink sink;
  const std::uint16_t port = free_port();
  const pid_t forwarder = socat_forwarder(port, sink.port(), false);
  const double rate = throughput(port, sink, bytes);
  stop(forwarder);
  return rate;
}

// The relay client's bulk pipe through the bench's own relay (never the
// limit), host and joiner each on a loop of its own as on two machines,
// beside the socat chain over TLS through a relay of its own and plain
// socat, taking turns: MiB/s medians and the median of the pairs' ratios.
bool relay_pipe_rows(std::size_t bytes, int rounds) {
  test_support::TempDir folder;
  const std::filesystem::path pem = folder / "relay-both.pem";
  test_support::write_server_certificate({"relay.vantlock.app"}, folder / "relay.pem",
                                         folder / "relay.key");
  {
    std::ofstream both(pem);
    both << std::ifstream(folder / "relay.pem").rdbuf()
         << std::ifstream(folder / "relay.key").rdbuf();
  }
  std::vector<double> ours, chain, plain, to_chain, to_plain;
  for (int round = 0; round < rounds; ++round) {
    {
      bench::RelayPeer relay;
      test_support::Loop host_loop, join_loop;
      name_thread(host_loop, "relay-host");
      name_thread(join_loop, "relay-joiner");
      Sink sink;
      auto hosted =
          host_loop.run(relay::host(std::string(net::kRelayService), "1.21.1", sink.port(), 5));
      if (!hosted) return std::printf("relay host: %s\n", hosted.error().c_str()), false;
      auto joined = join_loop.run(relay::join(hosted->invite));
      if (!joined) return std::printf("relay join: %s\n", joined.error().c_str()), false;
      const std::uint16_t port = static_cast<std::uint16_t>(
          std::stoi(joined->address.substr(joined->address.rfind(':') + 1)));
      const auto before = thread_cpu();
      const auto started = Clock::now();
      ours.push_back(throughput(port, sink, bytes));
      const double wall = std::chrono::duration<double>(Clock::now() - started).count();
      if (round == 0) {
        std::printf("relay pipe's threads, CPU seconds of %.2f s:", wall);
        for (const auto& [name, seconds] : thread_cpu())
          if (seconds - before.at(name) > 0.01 || !before.contains(name))
            std::printf(" %s %.2f", name.c_str(),
                        seconds - (before.contains(name) ? before.at(name) : 0));
        std::printf(" relay %.2f\n", relay.pair_cpu_seconds());
      }
      if (sink.received() != bytes)
        return std::printf("relay pipe: %zu of %zu bytes came through\n", sink.received(), bytes),
               false;
    }
    {
      Sink sink;
      std::vector<pid_t> pids;
      const std::uint16_t port = socat_relay_chain(sink.port(), pem, pids);
      chain.push_back(throughput(port, sink, bytes));
      for (pid_t pid : pids) stop(pid);
    }
    plain.push_back(plain_socat_throughput(bytes));
    to_chain.push_back(chain.back() > 0 ? ours.back() / chain.back() : 0);
    to_plain.push_back(plain.back() > 0 ? ours.back() / plain.back() : 0);
  }
  std::printf("relay pipe (through the bench's relay): %.0f MiB/s (%zu MiB, median of %d)\n",
              median(ours), bytes >> 20, rounds);
  std::printf("socat through a socat relay, TLS both legs: %.0f MiB/s\n", median(chain));
  std::printf("socat, one plain hop: %.0f MiB/s\n", median(plain));
  std::printf("relay pipe / socat TLS relay chain: %.2f (median of the pairs; target 0.80)\n",
              median(to_chain));
  std::printf("relay pipe / plain socat: %.2f (median of the pairs)\n", median(to_plain));
  return true;
}

// This process's resident memory in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Game connections piped at once through the relay, `rooms` hosts of
// `per_room` each (a host lets its players and four more through, at most
// 24; a joiner 4), every one
// with 32 KiB gone both ways and still open when the memory is read. Each
// host has a relay fake of its own (it serves one room) and an echo game;
// the joiners and hosts are this process, as are the echo games' threads.
// Prints the process's resident memory; false when a connection failed.
bool relay_connections(test_support::Loop& loop, int rooms, int per_room) {
  struct Room {
    std::unique_ptr<test_support::RelayFake> relay;
    std::unique_ptr<test_support::EchoGame> game;
    relay::Running host;
    std::vector<relay::Joined> joins;
  };
  const std::string message = test_support::random_bytes(32 << 10);
  const long before = resident_kib();
  std::vector<Room> open(static_cast<std::size_t>(rooms));
  std::vector<std::unique_ptr<test_support::Player>> players;
  for (Room& room : open) {
    // The newest fake takes the process's connections; the earlier ones keep theirs.
    room.relay = std::make_unique<test_support::RelayFake>();
    room.game = std::make_unique<test_support::EchoGame>();
    auto hosted = loop.run(relay::host(std::string(net::kRelayService), "1.21.1", room.game->port(),
                                       static_cast<std::uint32_t>(per_room)));
    if (!hosted) return std::printf("relay host: %s\n", hosted.error().c_str()), false;
    room.host = std::move(*hosted);
    for (int j = 0; j < per_room / 4; ++j) {
      auto joined = loop.run(relay::join(room.host.invite));
      if (!joined) return std::printf("relay join: %s\n", joined.error().c_str()), false;
      for (int k = 0; k < 4; ++k) {
        players.push_back(std::make_unique<test_support::Player>(joined->address));
        if (!players.back()->send(message) || players.back()->receive(message.size()) != message)
          return std::printf("relay connection %zu: no echo\n", players.size()), false;
      }
      room.joins.push_back(std::move(*joined));
    }
  }
  const long with = resident_kib();
  std::printf("relay, %zu game connections open: %.1f MiB resident (%.1f MiB before them)\n",
              players.size(), with / 1024.0, before / 1024.0);
  players.clear();
  // Newest first, so that each fake's endpoint table gives back the one before.
  while (!open.empty()) open.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::take_smoke_flag(argc, argv);
  // `--p2p`: only the P2P pipe's rows, beside socat.
  const bool p2p_only = argc > 1 && std::string_view(argv[1]) == "--p2p";
  // `--relay`: only the relay pipe's rows, beside socat.
  const bool relay_only = argc > 1 && std::string_view(argv[1]) == "--relay";
  const std::size_t bytes = smoke ? (1u << 20) : (256u << 20);
  test_support::Loop loop;
  if (relay_only) return relay_pipe_rows(bytes, 5) ? 0 : 1;

  // First, while the process is still small.
  if (!p2p_only && !relay_connections(loop, smoke ? 1 : 4, smoke ? 4 : 16)) return 1;

  // The P2P pipe and socat take turns, so that their ratio holds while the
  // machine's speed drifts: medians of the rounds and of the pairs' ratios.
  {
    const int rounds = smoke ? 1 : 7;
    std::vector<double> p2p, socat, ratio;
    for (int round = 0; round < rounds; ++round) {
      Sink sink;
      p2p.push_back(throughput(p2p_forwarder(loop, sink.port()), sink, bytes));
      if (p2p.back() <= 0) return std::printf("p2p pipe: nothing came through\n"), 1;
      if (smoke) break;
      socat.push_back(plain_socat_throughput(bytes));
      ratio.push_back(socat.back() > 0 ? p2p.back() / socat.back() : 0);
    }
    std::printf("p2p pipe: %.0f MiB/s (%zu MiB, median of %d)\n", median(p2p), bytes >> 20, rounds);
    if (smoke) return 0;
    std::printf("socat: %.0f MiB/s\n", median(socat));
    std::printf("p2p pipe / socat: %.2f (median of the pairs)\n", median(ratio));
  }
  {
    test_support::EchoGame game;
    std::printf("p2p pipe round trip: %.0f us\n",
                round_trip(p2p_forwarder(loop, game.port()), 1000));
    const std::uint16_t port = free_port();
    const pid_t socat = socat_forwarder(port, game.port(), true);
    std::printf("socat round trip: %.0f us\n", round_trip(port, 1000));
    stop(socat);
  }
  if (p2p_only) return 0;
  if (!relay_pipe_rows(bytes, 5)) return 1;
  {
    test_support::RelayFake relay;
    Sink sink;
    auto hosted = loop.run(relay::host(std::string(net::kRelayService), "1.21.1", sink.port(), 5));
    if (!hosted) return std::printf("relay host: %s\n", hosted.error().c_str()), 1;
    auto joined = loop.run(relay::join(hosted->invite));
    if (!joined) return std::printf("relay join: %s\n", joined.error().c_str()), 1;
    const std::uint16_t port = static_cast<std::uint16_t>(
        std::stoi(joined->address.substr(joined->address.rfind(':') + 1)));
    std::printf("relay pipe (through the python fake): %.0f MiB/s\n",
                throughput(port, sink, bytes));
  }
  {
    test_support::RelayFake relay;
    test_support::EchoGame game;
    auto hosted = loop.run(relay::host(std::string(net::kRelayService), "1.21.1", game.port(), 5));
    auto joined = hosted ? loop.run(relay::join(hosted->invite))
                         : Result<relay::Joined>(fail(hosted.error()));
    if (!joined) return 1;
    const std::uint16_t port = static_cast<std::uint16_t>(
        std::stoi(joined->address.substr(joined->address.rfind(':') + 1)));
    std::printf("relay round trip: %.0f us\n", round_trip(port, 200));
  }
  return 0;
}
