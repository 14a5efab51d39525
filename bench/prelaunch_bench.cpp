// Launch preparation speed: a status ping against a server on 127.0.0.1
// (target: median round trip under 5 ms) and reading 64 KiB options files
// (target: under 1 ms).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/smoke.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/options_txt.h"
#include "core/game/launch/server_ping.h"

namespace {

// Answers status requests on 127.0.0.1 until stopped, one connection at a time.
class StatusServer {
 public:
  StatusServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("cannot listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // In a raw string the \n stays two characters, so the client receives it as a JSON escape and
    // not as a line break.
    const std::string status =
        R"({"version":{"name":"1.20.1","protocol":763},"players":{"max":20,"online":2,"sample":[{"name":"Alex","id":"0"}]},"description":{"text":"§aA bench server","extra":["\nsecond line"]}})";
    // Packet id 0, then the text with its length in bytes, not characters. For a status of 200
    // bytes the length takes two bytes, so the body has 1 + 2 + 200 = 203, and that number goes in
    // front of the answer.
    std::string body =
        process::varint(0) + process::varint(static_cast<std::int32_t>(status.size())) + status;
    answer_ = process::varint(static_cast<std::int32_t>(body.size())) + body;
    // Started last, because serve() reads the listener and the answer without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes a blocked accept, whose failure ends serve(), and the
  // listener is closed only after the join, so the thread never uses a closed descriptor.
  ~StatusServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      // Without Nagle's algorithm a small answer is not held back, which would distort the round
      // trip.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request is read but not examined; every connection gets the same prepared answer and
      // is then closed, so each ping connects anew.
      char request[512];
      (void)::recv(client, request, sizeof request, 0);
      (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string answer_;
  // Atomic because the destructor sets it while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void StatusPingRoundTrip(benchmark::State& state) {
  StatusServer server;
  const std::string address = server.address();
  boost::asio::io_context io;
  for (auto _ : state) {
    // run() leaves the context stopped once its work is done. Without the restart the next run()
    // would return at once and get() would wait forever.
    io.restart();
    auto answer = boost::asio::co_spawn(io, game::launch::probe(address), boost::asio::use_future);
    io.run();
    auto result = answer.get();
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(StatusPingRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(bench::iterations(5))
    ->ReportAggregatesOnly(true);

// A launch-options file at the 64 KiB limit: options with sixteen agents, padded.
std::string large_launch_options() {
  game::launch::Options options;
  // Sixteen arguments of 2,048 bytes make up 32 KiB, about half the file. Counting from 10 to 25
  // keeps every id the same length.
  for (int i = 0; i < 16; ++i)
    options.agents.push_back(
        {"agent-" + std::to_string(i) + ".jar",
         "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i) + ".jar", i % 2 == 0,
         std::string(2048, 'a')});
  std::string text = game::launch::write_options(options);
  // Fills the rest with spaces up to exactly 65,536 bytes.
  text.resize(65'536, ' ');
  return text;
}

void ReadLaunchOptions64KiB(benchmark::State& state) {
  const std::string text = large_launch_options();
  for (auto _ : state) {
    auto options = game::launch::read_options(text);
    if (!options) state.SkipWithError(options.error().c_str());
    benchmark::DoNotOptimize(options);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadLaunchOptions64KiB)->Unit(benchmark::kMicrosecond);

void AdjustOptionsTxt64KiB(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 65'536; ++i)
    text += "key_key.custom" + std::to_string(i) + ":key.keyboard.unknown\r\n";
  // The two options to change come last, behind all the key lines, and end in LF where those end
  // in CRLF. These 28 bytes put the text a little above 64 KiB.
  text += "lang:en_us\nfullscreen:false\n";
  // Both keys are present in the text with other values, so this measures changing existing lines.
  const std::vector<std::pair<std::string, std::string>> changes = {{"lang", "zh_cn"},
                                                                    {"fullscreen", "true"}};
  for (auto _ : state) {
    auto adjusted = game::launch::apply_changes(text, changes);
    benchmark::DoNotOptimize(adjusted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(AdjustOptionsTxt64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

KESTROVE_BENCH_MAIN();
