/*
 * Tests the status probe from the bottom up: address parsing, the VarInt and request bytes, text
 * flattening, the summary object, then whole probes over loopback. The plain functions are mostly
 * driven by case tables. Most probe tests start a fake server with prepared bytes, run the
 * coroutine to its end on a private io_context and compare the value or the sentence it returns.
 * The last test, built when KESTROVE_STATUS_SERVER_DIR is defined, probes a game server running in
 * a child process.
 */
#include "core/game/launch/server_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/json.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_status.h"
#include "platform/spawn.h"
#include "tests/support/json_values.h"
#include "tests/support/status_servers.h"

namespace game::launch {

using test_support::at;
namespace asio = boost::asio;

namespace {

// Turns the coroutine into a blocking call. io.run returns once no work is left on the context,
// including the guard that a name lookup holds, so the future is ready when get is called.
Result<json::value> run_probe(std::string address,
                              std::chrono::milliseconds limit = game::launch::kProbeLimit) {
  asio::io_context io;
  auto result =
      asio::co_spawn(io, game::launch::probe(std::move(address), limit), asio::use_future);
  io.run();
  return result.get();
}

using test_support::FakeStatusServer;
using test_support::status_packet;

}  // namespace

// The table pins which sentence wins. Port 0 is out of range, while 65536 does not fit 16 bits and
// counts as unreadable. A run of 301 letters is treated as a missing address, but 254 letters give
// an invalid host. Nothing after the colon means the default port, and an IPv6 address comes back
// in its short form.
TEST(ServerAddress, SplitsHostAndPortOrRefusesWithTheRightSentence) {
  using game::launch::Endpoint;
  struct Case {
    std::string text;
    Result<Endpoint> expected;
  } cases[] = {
      {"play.example.net", Endpoint{"play.example.net", 25565}},
      {"  play.example.net:25570\t", Endpoint{"play.example.net", 25570}},
      {"play.example.net:", Endpoint{"play.example.net", 25565}},
      {"[2001:db8::1]:25566", Endpoint{"2001:db8::1", 25566}},
      {"2001:0db8:0000::0001", Endpoint{"2001:db8::1", 25565}},
      {"192.168.1.20", Endpoint{"192.168.1.20", 25565}},
      {"192.168.1.20:1", Endpoint{"192.168.1.20", 1}},
      {"mc.example.net:65535", Endpoint{"mc.example.net", 65535}},
      {"中文.example:25565", Endpoint{"中文.example", 25565}},
      {"", fail(std::string(game::launch::kAddressMissing))},
      {"   ", fail(std::string(game::launch::kAddressMissing))},
      {"play example.net", fail(std::string(game::launch::kAddressMissing))},
      {"play.example.net/x", fail(std::string(game::launch::kAddressMissing))},
      {"user@play.example.net", fail(std::string(game::launch::kAddressMissing))},
      {"a\u3000b", fail(std::string(game::launch::kAddressMissing))},
      {"a\u0085b", fail(std::string(game::launch::kAddressMissing))},
      {std::string(301, 'a'), fail(std::string(game::launch::kAddressMissing))},
      {"play.example.net:0", fail(std::string(game::launch::kPortOutOfRange))},
      {"play.example.net:70000", fail(std::string(game::launch::kAddressUnreadable))},
      {"play.example.net:65536", fail(std::string(game::launch::kAddressUnreadable))},
      {"play.example.net:25x", fail(std::string(game::launch::kAddressUnreadable))},
      {"a:b:c", fail(std::string(game::launch::kAddressUnreadable))},
      {"[2001:db8::1", fail(std::string(game::launch::kAddressUnreadable))},
      {"[nothost]:25565", fail(std::string(game::launch::kAddressUnreadable))},
      {"a<b", fail(std::string(game::launch::kAddressUnreadable))},
      {":25565", fail(std::string(game::launch::kAddressNoHost))},
      {std::string(254, 'h'), fail(std::string(game::launch::kHostInvalid))},
  };
  for (const auto& c : cases) EXPECT_EQ(game::launch::endpoint(c.text), c.expected) << c.text;
}

// Runs encoder and decoder over the same bytes, including the step from one byte to two at 127 and
// 128. -1 is encoded as its unsigned 32-bit pattern and takes five bytes, the last holding the top
// four bits.
TEST(ServerPingWire, VarIntsRoundTripAndRefuseBrokenInput) {
  struct Case {
    std::int32_t value;
    // Zero encodes to a NUL byte, so its case is built by count; a plain literal would end before
    // it.
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')},
               {1, "\x01"},
               {127, "\x7f"},
               {128, "\x80\x01"},
               {25565, "\xdd\xc7\x01"},
               {2147483647, "\xff\xff\xff\xff\x07"},
               {-1, "\xff\xff\xff\xff\x0f"}};
  for (const auto& c : cases) {
    EXPECT_EQ(process::varint(c.value), c.bytes) << c.value;
    // Padding on both sides shows that decode starts at the given position and stops right after
    // the VarInt.
    std::string buffer = "?" + c.bytes + "tail";
    std::size_t position = 1;
    EXPECT_EQ(game::launch::decode(buffer, position), c.value);
    EXPECT_EQ(position, 1 + c.bytes.size());
  }
  std::size_t position = 0;
  EXPECT_EQ(game::launch::decode("\x80\x80", position).error(), game::launch::kDataIncomplete);
  position = 0;
  // The fifth byte, 0x80, still announces another one, which no 32-bit value needs.
  EXPECT_EQ(game::launch::decode("\xff\xff\xff\xff\x80\x01", position).error(),
            game::launch::kDataLengthInvalid);

  // Handshake: length, id 0, protocol -1, host, port big-endian, next state 1; then the request.
  EXPECT_EQ(process::status_request("ab", 25565), std::string("\x0c\x00\xff\xff\xff\xff\x0f\x02"
                                                              "ab\x63\xdd\x01\x01\x00",
                                                              15));
}

// A text that is not empty wins over translate, an empty one gives way to it, and extra is added
// after either. Values of other types add nothing, like the 3 in the array.
TEST(ServerStatusText, FlattensComponentsWithinTheirBounds) {
  struct Case {
    json::value value;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {json::array{"a", json::value{{"text", "b"}}, 3}, "ab"},
      {json::value{{"text", ""},
                   {"translate", "menu.server"},
                   {"extra", json::array{json::value{{"text", " 1"}}}}},
       "menu.server 1"},
      {json::value{{"text", "x"}, {"translate", "ignored"}, {"color", "red"}, {"bold", true}}, "x"},
      {json::value{{"translate", 5}, {"extra", "not an array"}}, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::launch::text(c.value, 0), c.expected) << json::compact(c.value);

  // Nesting beyond 16 levels gives nothing.
  json::value nested = "deep";
  // Sixteen arrays put the string at depth 16, the deepest level that text accepts; one more puts
  // it at 17, which returns empty.
  for (int i = 0; i < 16; ++i) nested = json::array{nested};
  EXPECT_EQ(game::launch::text(nested, 0), "deep");
  EXPECT_EQ(game::launch::text(json::array{nested}, 0), "");

  // Cuts count characters, not bytes; gathering of extras stops past 16 KiB.
  EXPECT_EQ(game::launch::text(json::value(std::string(9000, 'a')), 0).size(), 8192u);
  std::string wide;
  for (int i = 0; i < 9000; ++i) wide += "字";
  // Each character takes three bytes in UTF-8, so the 8192 that remain are 24576 bytes.
  EXPECT_EQ(game::launch::text(json::value(wide), 0), std::string_view(wide).substr(0, 8192 * 3));
  json::array extras;
  // With the leading t the sizes go 5001, 10001, 15001, 20001, so gathering stops after the fourth
  // extra. The cut then keeps t, 5000 a and 3191 b, which is why the last letter is b.
  for (int i = 0; i < 10; ++i) extras.emplace_back(std::string(5000, static_cast<char>('a' + i)));
  std::string gathered = game::launch::text(json::value{{"text", "t"}, {"extra", extras}}, 0);
  EXPECT_EQ(gathered.size(), 8192u);
  EXPECT_EQ(gathered.back(), 'b');
}

// The player counts -3 and 20.5 must come back as null, while the address is returned exactly as
// given, spaces included.
TEST(ServerStatusSummary, BuildsTheAnswerFromAStatusDocument) {
  json::value status = {
      {"description", "§aHello §lWorld\r\nsecond line"},
      {"version", {{"name", "1.20.1"}, {"protocol", 763}}},
      {"players", {{"online", -3}, {"max", 20.5}, {"sample", json::array()}}},
  };
  // The second entry has an id but no name. It still uses up one of the 20 places, so entries 0 to
  // 19 yield 19 names.
  for (int i = 0; i < 25; ++i)
    status.at("players").at("sample").as_array().push_back(
        i == 1 ? json::value{{"id", "x"}} : json::value{{"name", std::string(90, 'n')}});
  json::value answer = game::launch::summary(" a ", {"a", 25565}, status, 7);
  EXPECT_EQ(at(answer, "description"), "Hello World\r\nsecond line");
  EXPECT_EQ(at(answer, "title"), "Hello World");
  EXPECT_EQ(at(answer, "version"), "1.20.1");
  EXPECT_EQ(at(answer, "protocol"), 763);
  EXPECT_TRUE(at(answer, "online_players").is_null());
  EXPECT_TRUE(at(answer, "max_players").is_null());
  ASSERT_EQ(at(answer, "sample_players").as_array().size(), 19u)
      << "20 entries looked at, one without a name";
  EXPECT_EQ(at(answer, "sample_players", 0), json::value(std::string(80, 'n')));
  EXPECT_EQ(at(answer, "address"), " a ");
  EXPECT_EQ(at(answer, "status_latency_ms"), 7);
  EXPECT_EQ(answer.as_object().begin()->key(), "address") << "members in ascending key order";

  // A description of blank lines falls back to the default title, and a version that is not an
  // object gives null for its name.
  json::value blank = game::launch::summary(
      "a", {"a", 1}, json::value{{"description", " \n\t\r\n"}, {"version", 3}}, 0);
  EXPECT_EQ(test_support::text(at(blank, "title")), game::launch::kDefaultTitle);
  EXPECT_TRUE(at(blank, "version").is_null());
  // Zero players is a real count and must not turn into null.
  EXPECT_EQ(at(game::launch::summary("a", {"a", 1}, json::value{{"players", {{"online", 0}}}}, 0),
               "online_players"),
            0);
}

TEST(ServerPing, AnswersFromAServerThatSpeaksTheStatusProtocol) {
  FakeStatusServer server(
      status_packet(R"({"description":{"text":"Hi"},"players":{"online":1,"max":8}})"));
  auto answer = run_probe(server.address());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(at(*answer, "title"), "Hi");
  EXPECT_EQ(at(*answer, "online_players"), 1);
  EXPECT_EQ(at(*answer, "port"), server.port());
  server.finish();
  // The server must have received the exact handshake and request for the host and port parsed
  // from its address.
  EXPECT_EQ(server.request(), process::status_request("127.0.0.1", server.port()));
}

TEST(ServerPing, EveryBrokenAnswerGivesItsSentence) {
  // Makes the outer length match the body, so that the declared JSON length can be wrong on its
  // own and the failure arises in parse_packet, not while reading.
  auto json_packet = [](std::int32_t declared, std::string_view tail) {
    std::string body = process::varint(0) + process::varint(declared);
    body.append(tail);
    return process::varint(static_cast<std::int32_t>(body.size())) + body;
  };
  // The largest length accepted: 1 byte of id, 3 bytes for the JSON length and 262140 bytes of
  // JSON, made of two quotes and 262138 letters.
  std::string exactly_max =
      process::varint(262'144) + process::varint(0) + process::varint(262'144 - 4);
  exactly_max += "\"" + std::string(262'144 - 6, 'x') + "\"";
  // In the legacy row, ff 00 reads as length 127 but three bytes follow, so the packet is
  // interrupted. In the row with the packet id cut, id 0 is complete and the JSON length after it
  // is what breaks off.
  struct Case {
    std::string name;
    std::string answer;
    std::string_view error;  // empty: success
  } cases[] = {
      {"nothing", "", game::launch::kLengthIncomplete},
      {"length cut short", "\x80", game::launch::kLengthIncomplete},
      {"length varint fifth byte", "\xff\xff\xff\xff\x10", game::launch::kLengthVarIntInvalid},
      {"length too small", "\x01\x00", game::launch::kLengthOutOfRange},
      {"length one past the cap", process::varint(262'145), game::launch::kLengthOutOfRange},
      {"huge length", process::varint(-1), game::launch::kLengthOutOfRange},
      {"closes half way", process::varint(100) + std::string(40, '\0'),
       game::launch::kPacketInterrupted},
      {"legacy answer", std::string("\xff\x00\x17\x00\xa7", 5), game::launch::kPacketInterrupted},
      {"other packet id", process::varint(3) + std::string("\x01\x01\x00", 3),
       game::launch::kNotJavaStatus},
      {"packet id cut", std::string("\x02\x00\x80", 3), game::launch::kDataIncomplete},
      {"json length negative", json_packet(-1, "{}"), game::launch::kJsonLengthOverflow},
      {"json length past packet", json_packet(10, "{}"), game::launch::kJsonLengthIncomplete},
      {"garbage json", json_packet(5, "{nope"), game::launch::kJsonInvalid},
      {"two values", json_packet(4, "{}{}"), game::launch::kJsonInvalid},
      {"nested too deep", json_packet(2000, std::string(1000, '[') + std::string(1000, ']')),
       game::launch::kJsonInvalid},
      {"exactly 256 KiB", exactly_max, ""},
  };
  for (const auto& c : cases) {
    FakeStatusServer server(c.answer);
    // A probe that hung would show up after five seconds as the timeout sentence instead of the
    // expected one.
    auto answer = run_probe(server.address(), std::chrono::seconds(5));
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
}

TEST(ServerPing, ASilentServerEndsAtTheDeadline) {
  // The connection stays open without a byte, so read_length waits until the timer wins. Had the
  // server closed it, the answer would be the incomplete-length sentence.
  FakeStatusServer server("", /*close_after=*/false);
  auto answer = run_probe(server.address(), std::chrono::milliseconds(300));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), game::launch::kTimedOut);
}

TEST(ServerPing, RefusedConnectionsAndBadAddressesFailBeforeAnyExchange) {
  // A bound socket that never listens: connections to it are refused, and
  // no other test can take its port while it is held.
  int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 from the zeroed struct lets the system choose a free port; getsockname then reads which
  // one it took.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto answer = run_probe("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ::close(bound);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), game::launch::kConnectFailed);
  // Port 0 is refused while parsing the address, before any socket exists.
  EXPECT_EQ(run_probe("127.0.0.1:0").error(), game::launch::kPortOutOfRange);
}

#ifdef KESTROVE_STATUS_SERVER_DIR
// The real peer: a game server implementation from the npm registry.
TEST(ServerPing, AGameServerImplementationAnswersTheProbe) {
  const std::filesystem::path dir = KESTROVE_STATUS_SERVER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/minecraft-protocol"))
      << "scripts/setup installs the peer server (npm ci --prefix " << dir.string() << ")";

  // Output carries the port back, and closing input later tells the server to stop, so both are
  // pipes.
  auto server = platform::spawn({.program = "node",
                                 .arguments = {(dir / "server.js").string()},
                                 .standard_input = platform::StandardStream::pipe(),
                                 .standard_output = platform::StandardStream::pipe()});
  ASSERT_TRUE(server) << base::os_error_text(server.error().code);

  std::string line;
  char c = 0;
  pollfd wait{server->standard_output.get(), POLLIN, 0};
  // Reads up to the newline. The 20 seconds limit each wait, not the whole line; end of output or
  // an error also ends the loop.
  while (::poll(&wait, 1, 20000) > 0 && ::read(server->standard_output.get(), &c, 1) == 1 &&
         c != '\n')
    line += c;

  // A missing port becomes a failed result rather than an assertion, so the child is still stopped
  // and reaped below.
  auto answer = line.empty() ? Result<json::value>(fail("the peer server printed no port"))
                             : run_probe("localhost:" + line);
  server->standard_input.reset();  // the server stops when its input ends
  server->standard_output.reset();
  (void)platform::reap(server->pid);

  // Checked after the child is reaped, because a failed ASSERT returns at once and would skip the
  // cleanup.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(at(*answer, "title"), "Kestrove test");
  EXPECT_EQ(at(*answer, "description"), "Kestrove test\nsecond line");
  EXPECT_EQ(at(*answer, "version"), "1.20.1");
  EXPECT_EQ(at(*answer, "protocol"), 763);
  EXPECT_EQ(at(*answer, "online_players"), 2);
  EXPECT_EQ(at(*answer, "max_players"), 20);
  EXPECT_EQ(at(*answer, "sample_players"), (json::value{"Alex", "Steve"}));
  EXPECT_EQ(at(*answer, "host"), "localhost");
}
#endif

}  // namespace game::launch
