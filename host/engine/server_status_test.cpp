/*
 * Checks the status query from its parts up to whole exchanges. The first tests call endpoint(),
 * the text and run builders and server_icon() directly with tables of inputs. The later ones go
 * through status(), which drives the ServerStatus coroutine to its end against a FakeStatusServer
 * that sends prepared bytes, or against a socket that refuses. The last test needs a real peer
 * server and is built only when its directory is defined.
 */
#include "host/engine/server_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/strict_json.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_ping.h"
#include "core/game/launch/server_status.h"
#include "core/worlds/preview_images.h"
#include "tests/support/png_files.h"
#include "tests/support/run_task.h"
#include "tests/support/status_servers.h"

namespace engine {

namespace {

using test_support::FakeStatusServer;
using test_support::status_packet;
using test_support::status_varint;

// Runs the coroutine to completion and hands back its Result, so tests can be written as plain
// calls. Pass a short limit to test the deadline.
Result<json::value> status(std::string address,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return test_support::run_task(engine::ServerStatus(std::move(address), limit));
}

// A text that does not parse is recorded as a failure and gives null, so the caller carries on
// without reading an empty result.
json::value parse(std::string_view text) {
  auto parsed = base::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : json::value();
}

// Pins which sentence each kind of bad address gets, not just that it is refused. The two long
// rows sit on either side of a border: 254 letters pass the 300-byte limit and fail the 253-byte
// host limit, while 301 letters fail the first check and get the hint.
TEST(HostServerStatus, AddressRules) {
  const std::string hint = std::string(engine::kAddressHint) + "play.example.com:25565";
  // An accepted address fills `host` and `port`; a refused one leaves `host` empty and fills
  // `error`. The bytes C2 85 in the last row are U+0085, a control character outside ASCII.
  struct Case {
    std::string address;
    std::string host;  // empty: refused with `error`
    std::uint16_t port = 0;
    std::string error;
  } cases[] = {
      {"mc.example.org", "mc.example.org", 25565, ""},
      {"  Mc.Example.org:25570 ", "Mc.Example.org", 25570, ""},
      {"[::1]:25566", "::1", 25566, ""},
      {"::1", "::1", 25565, ""},
      {"127.0.0.1", "127.0.0.1", 25565, ""},
      {"host:", "host", 25565, ""},
      {"host:0", "", 0, std::string(engine::kPortInvalid)},
      {"host:70000", "", 0, std::string(engine::kPortInvalid)},
      {"host:a", "", 0, std::string(game::launch::kAddressUnreadable)},
      {"[::1", "", 0, std::string(game::launch::kAddressUnreadable)},
      {":25565", "", 0, std::string(game::launch::kAddressUnreadable)},
      {std::string(254, 'a'), "", 0, std::string(game::launch::kAddressUnreadable)},
      {"", "", 0, hint},
      {"   ", "", 0, hint},
      {"a/b", "", 0, hint},
      {"user@host", "", 0, hint},
      {"host?x", "", 0, hint},
      {std::string(301, 'a'), "", 0, hint},
      {"my host", "", 0, std::string(engine::kAddressBlank)},
      {"host\x01", "", 0, std::string(engine::kAddressBlank)},
      {"host\xC2\x85x", "", 0, std::string(engine::kAddressBlank)},
  };
  for (const Case& c : cases) {
    auto parsed = engine::endpoint(c.address);
    if (c.host.empty()) {
      // If a bad address is accepted, "passed" is compared instead, so the test reports a mismatch
      // rather than asking a success for its error.
      EXPECT_EQ(parsed ? std::string("passed") : parsed.error(), c.error) << c.address;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(parsed) << c.address << ": " << parsed.error();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

// Covers game::launch::text, which supplies the plain description in the answer. It keeps the
// format codes; removing them is a separate step, so they show up in the expected text here.
TEST(HostServerStatus, ComponentText) {
  struct Case {
    std::string component;
    std::string text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"({"text":"","extra":[{"text":"\u00a7aHello"},"\n",{"translate":"World"}]})",
       "\u00a7aHello\nWorld"},
      {R"({"text":"a","translate":"b"})", "a"},
      {R"([{"text":"x"},"y",5,null])", "xy"},
      {R"({"extra":"not a list"})", ""},
      {"42", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(game::launch::text(parse(c.component), 0), c.text) << c.component;

  // Deeper than 16 levels gives nothing at the bottom.
  std::string deep = R"("bottom")";
  // Wraps the string in 18 arrays, which puts it at depth 18, beyond the last level read.
  for (int i = 0; i < 18; ++i) deep = "[" + deep + "]";
  EXPECT_EQ(game::launch::text(parse(deep), 0), "");
  // Long texts stop growing past 16384 bytes and keep 8192 characters.
  json::array many;
  // 100 texts of 1000 bytes make 100,000, well past the limit.
  for (int i = 0; i < 100; ++i) many.emplace_back(std::string(1000, 'x'));
  EXPECT_EQ(game::launch::text(many, 0).size(), 8192u);
  // Bad bytes count as one character each and come back as U+FFFD.
  const std::string bad = game::launch::text(json::value(std::string(9000, '\xff')), 0);
  // U+FFFD takes three bytes in UTF-8, so 8192 kept characters come to 24,576 bytes.
  EXPECT_EQ(bad.size(), 8192u * 3);
}

// Each row gives a component and the runs expected from it. Both sides are compared as parsed
// JSON, so spacing in the expected text does not matter, but the order and the joining of runs do.
TEST(HostServerStatus, ADescriptionsColoursAndFormatsBecomeRuns) {
  struct Case {
    std::string component;
    std::string runs;
  } cases[] = {
      {R"("plain")", R"([{"text":"plain"}])"},
      // Codes: a colour ends the formats, "r" goes back, either case, unknown ones dropped.
      {R"("\u00a7lBold\u00a7aGreen\u00a7oIt\u00a7rPlain\u00a7zX\u00a7")",
       R"([{"text":"Bold","bold":true},{"text":"Green","color":"#55FF55"},)"
       R"({"text":"It","color":"#55FF55","italic":true},{"text":"PlainX"}])"},
      {R"("\u00a7C\u00a7NRed")", R"([{"text":"Red","color":"#FF5555","underlined":true}])"},
      // Members, inherited by "extra"; a code inside a child starts from the child's look.
      {R"({"text":"A","color":"gold","bold":true,"extra":[{"text":"B","bold":false},)"
       R"("\u00a7mC\u00a7rD",{"text":"E","color":"#12abEF","italic":true}]})",
       R"([{"text":"A","color":"#FFAA00","bold":true},{"text":"B","color":"#FFAA00"},)"
       R"({"text":"C","color":"#FFAA00","bold":true,"strikethrough":true},)"
       R"({"text":"D","color":"#FFAA00","bold":true},)"
       R"({"text":"E","color":"#12ABEF","bold":true,"italic":true}])"},
      // Colours that are neither named nor "#RRGGBB" keep the parent's; a
      // format that is not a boolean is no format.
      {R"({"text":"","color":"red","extra":[{"text":"x","color":"#12345"},)"
       R"({"text":"y","color":"javascript:1","obfuscated":"yes"},{"text":"z","color":"reset"}]})",
       R"([{"text":"xyz","color":"#FF5555"}])"},
      {R"([{"text":"x"},"y",5,null,{"translate":"T"}])", R"([{"text":"xyT"}])"},
      {"42", "[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::value(engine::component_runs(parse(c.component))), parse(c.runs))
        << c.component;

  // The runs' texts read as the plain description, bounded like it.
  json::array many;
  // Odd and even entries have different looks, so neighbours never join and each makes its own run
  // of 50 bytes. 163 runs hold 8150 bytes, the next is cut to 42, and the text limit of 8192 is
  // reached with 164 runs.
  for (int i = 0; i < 2000; ++i)
    many.emplace_back(std::string(i % 2 ? "\u00a7a" : "\u00a7l") + std::string(50, 'x'));
  const json::array runs = engine::component_runs(many);
  EXPECT_LE(runs.size(), 512u);
  std::size_t bytes = 0;
  // Sums bytes, not characters, the same measure Runs counts in.
  for (const auto& run : runs) bytes += run.at("text").as_string().size();
  EXPECT_LE(bytes, 8192u);
  std::string deep = R"("bottom")";
  // The same depth rule as for the plain text: a string inside 18 arrays is not reached, and no
  // empty run is left in its place.
  for (int i = 0; i < 18; ++i) deep = "[" + deep + "]";
  EXPECT_EQ(json::compact(engine::component_runs(parse(deep))), "[]");
}

// Follows a good icon through and then feeds in inputs that fail at different steps: not a string,
// another prefix, broken base64, bytes that are no PNG, and pictures of the wrong size.
TEST(HostServerStatus, TheServersIconIsCheckedAndDrawnAgain) {
  const std::string icon = test_support::rgba_png(64, 64);
  const std::string url = "data:image/png;base64," + base::encode(icon);
  auto shown = engine::server_icon(json::value(url));
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->starts_with("data:image/png;base64,"));
  // Our own PNG of the same pixels, never the server's bytes.
  auto drawn = base::decode(std::string_view(*shown).substr(22));
  ASSERT_TRUE(drawn);
  // Both pictures are decoded with the same limits and compared by pixels, since two encoders may
  // write different bytes for the same image.
  auto theirs = worlds::decode(icon, 64, 4096);
  auto ours = worlds::decode(*drawn, 64, 4096);
  ASSERT_TRUE(theirs && ours);
  EXPECT_EQ(ours->pixels, theirs->pixels);
  // The game takes the line breaks out of the data first.
  std::string wrapped = base::encode(icon);
  // Breaks the text after every 76 characters. The step is 77 because each inserted break takes a
  // place itself: the first goes in at 76, the next at 153.
  for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  EXPECT_TRUE(engine::server_icon(json::value("data:image/png;base64," + wrapped)));

  std::string damaged = icon;
  // Half the file is still valid base64 once encoded, so the refusal has to come from reading the
  // PNG.
  damaged.resize(damaged.size() / 2);
  for (const json::value& refused :
       {json::value(nullptr), json::value(5), json::value("data:image/png;base64,"),
        json::value("data:image/svg+xml;base64," + base::encode("<svg onload='x'/>")),
        json::value("data:image/jpeg;base64," + base::encode(icon)),
        json::value("https://example.com/icon.png"),
        json::value("data:image/png;base64," + base::encode(icon) + "="),
        json::value("data:image/png;base64,!!!!"),
        json::value("data:image/png;base64," + base::encode("not a png")),
        json::value("data:image/png;base64," + base::encode(damaged)),
        json::value("data:image/png;base64," + base::encode(test_support::rgba_png(32, 32))),
        json::value("data:image/png;base64," + base::encode(test_support::rgba_png(64, 65))),
        json::value("data:image/png;base64," + base::encode(test_support::rgba_png(4096, 1)))})
    EXPECT_FALSE(engine::server_icon(refused)) << json::compact(refused).substr(0, 60);
}

// The drawings kept for icons seen before: the same favicon text always
// gets the drawing its first answer got, from any thread, however many
// other icons came between; a refused icon stays refused.
TEST(HostServerStatus, AnIconSeenAgainGetsTheSameDrawing) {
  // Fills all 64 × 64 × 4 = 16,384 samples with one value, alpha included, so each shade gives a
  // different favicon text and therefore a different digest.
  auto icon_url = [](std::uint8_t shade) {
    test_support::PngSamples spec{.width = 64, .height = 64};
    spec.samples.assign(64 * 64 * 4, shade);
    return json::value("data:image/png;base64," + base::encode(test_support::png_bytes(spec)));
  };
  std::vector<json::value> icons;
  std::vector<std::string> first;
  // Twenty icons are more than the eight that are kept, so the early ones have been pushed out by
  // the end and must be drawn again later. The largest shade is 190, which fits a byte.
  for (int i = 0; i < 20; ++i) {
    icons.push_back(icon_url(static_cast<std::uint8_t>(10 * i)));
    auto drawn = engine::server_icon(icons.back());
    ASSERT_TRUE(drawn);
    first.push_back(*drawn);
    auto picture = worlds::decode(*base::decode(std::string_view(*drawn).substr(22)), 64, 4096);
    ASSERT_TRUE(picture);
    // Ties each drawing to its own icon; comparing repeated answers alone would not notice if two
    // icons had been swapped from the start.
    EXPECT_EQ(picture->pixels[0], 10 * i);
  }
  // Cuts a real icon short, so it has the right prefix and sound base64 but cannot be decoded.
  std::string damaged = *base::decode(std::string_view(icons[0].as_string()).substr(22));
  damaged.resize(damaged.size() / 2);
  const json::value refused("data:image/png;base64," + base::encode(damaged));

  std::vector<std::thread> askers;
  // The threads only count mismatches here, and the single expectation runs after they have been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        // Steps of 3 modulo 20 visit all twenty icons within 20 rounds, so 30 rounds repeat some.
        // The threads start at icons 0, 7, 14 and 1, which mixes hits, misses and replacements.
        const std::size_t which = static_cast<std::size_t>((t * 7 + round * 3) % 20);
        // An icon that was pushed out is drawn anew, so this also needs the encoder to give the
        // same bytes for the same pixels.
        if (engine::server_icon(icons[which]) != first[which]) ++wrong;
        // Asked again and again among the good ones, to show that a refusal never turns into a
        // stored drawing.
        if (engine::server_icon(refused)) ++wrong;
      }
    });
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Checks the full answer and the bytes of the request. The description starts with blank lines,
// and the sample list mixes good entries with a string, an object without a name and a name that
// is too long.
TEST(HostServerStatus, AnswersWithTheServersStatus) {
  json::array sample;
  for (int i = 0; i < 25; ++i) sample.push_back(json::object{{"name", "p" + std::to_string(i)}});
  sample[1] = json::object{{"id", "no name"}};
  sample[2] = json::object{{"name", std::string(100, 'n')}};
  // Put at the front, so a skipped entry that wrongly took a place would shift the names checked
  // below.
  sample.insert(sample.begin(), "not an object");
  json::object response{
      {"description", json::object{{"text", "\n  \n  Second \u00a7lline\nthird"}}},
      {"version", json::object{{"name", "1.20.1"}, {"protocol", 763}}},
      {"players", json::object{{"online", 3}, {"max", 20}, {"sample", sample}}}};
  FakeStatusServer server(status_packet(json::compact(response)));
  // The leading space shows the difference between two members: "address" repeats the input as
  // given, while "host" holds the trimmed and parsed form.
  const std::string address = " " + server.address();
  auto answer = status(address);
  server.finish();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("address"), address.c_str());
  EXPECT_EQ(answer->at("host"), "127.0.0.1");
  EXPECT_EQ(answer->at("port"), server.port());
  EXPECT_EQ(answer->at("reachable"), true);
  // The first two lines are blank and are passed over. The third keeps its indent but loses its
  // code.
  EXPECT_EQ(answer->at("title"), "  Second line");
  EXPECT_EQ(answer->at("description"), "\n  \n  Second line\nthird");
  EXPECT_EQ(answer->at("title_source"), "description_first_line");
  EXPECT_EQ(answer->at("version"), "1.20.1");
  EXPECT_EQ(answer->at("protocol"), 763);
  EXPECT_EQ(answer->at("online_players"), 3);
  EXPECT_EQ(answer->at("max_players"), 20);
  const auto& names = answer->at("sample_players").as_array();
  // Of 26 entries the string is skipped and the first 20 objects are taken, the nameless one among
  // them.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[1], "");
  EXPECT_EQ(names[2].as_string().size(), 80u);
  EXPECT_EQ(answer->at("note"), std::string(engine::kStatusNote).c_str());
  EXPECT_TRUE(answer->at("status_latency_ms").is_number());
  // The bold code stays in force across the line break, so "third" belongs to the same run.
  EXPECT_EQ(answer->at("description_runs"),
            parse(R"([{"text":"\n  \n  Second "},{"text":"line\nthird","bold":true}])"));
  EXPECT_TRUE(answer->at("favicon").is_null());

  // The request went out as the handshake for the status state and the status request.
  const std::string host = "127.0.0.1";
  // Built by hand from the protocol's fields: packet id 0, protocol version -1, then the host with
  // its length in front.
  std::string handshake = status_varint(0) + status_varint(-1) +
                          status_varint(static_cast<std::int32_t>(host.size())) + host;
  // The port goes out with its high byte first: 25565 is 0x63DD, so 0x63 comes before 0xDD.
  handshake.push_back(static_cast<char>(server.port() >> 8));
  handshake.push_back(static_cast<char>(server.port() & 0xFF));
  handshake += status_varint(1);
  // The final two bytes are the status request, a length of 1 and the id 0. The explicit size 2 is
  // needed because the string contains a zero byte.
  EXPECT_EQ(server.request(), status_varint(static_cast<std::int32_t>(handshake.size())) +
                                  handshake + std::string("\x01\x00", 2));
}

// Sends one malformed reply per row and expects the sentence for the step that fails. The rows
// follow the order of the checks: the length, the body, the packet id, the JSON length, then the
// JSON itself.
TEST(HostServerStatus, BrokenAnswersGetTheirSentences) {
  // 300 nested arrays are well-formed JSON, so this row shows that the parser refuses by depth.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  const std::string ok_json = R"({"description":"x"})";
  // Puts the true length in front of any body, so the outer framing is right and the failure has
  // to come from what is inside.
  auto packet_with = [](std::string body) {
    return status_varint(static_cast<std::int32_t>(body.size())) + body;
  };
  struct Case {
    std::string answer;
    // Only the beginning is compared, because an incomplete reply has the reason added after the
    // fixed sentence.
    std::string error_start;
  } cases[] = {
      {"", std::string(engine::kStatusIncomplete) + "End of file"},
      {status_varint(0), std::string(engine::kStatusLengthInvalid)},
      {status_varint(262145), std::string(engine::kStatusLengthInvalid)},
      {std::string("\xff\xff\xff\xff\x1f", 5),
       std::string(engine::kStatusIncomplete) + std::string(engine::kVarIntOverflow)},
      {status_varint(10) + "abc", std::string(engine::kStatusInterrupted)},
      {packet_with(status_varint(1) + status_varint(2) + "{}"),
       std::string(game::launch::kNotJavaStatus)},
      {packet_with(status_varint(0) + status_varint(50) + ok_json),
       std::string(engine::kStatusJsonLength)},
      {packet_with(status_varint(0) + status_varint(-1) + ok_json),
       std::string(engine::kStatusJsonLength)},
      {status_packet("[1]"), std::string(engine::kStatusJsonInvalid)},
      {status_packet("{"), std::string(engine::kStatusJsonInvalid)},
      {status_packet(R"({"a":)" + deep + "}"), std::string(engine::kStatusJsonInvalid)},
  };
  for (const Case& c : cases) {
    FakeStatusServer server(c.answer);
    auto answer = status(server.address());
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(answer) << json::compact(*answer);
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
  }
  // Bytes after the JSON text inside the packet are ignored.
  FakeStatusServer trailing(packet_with(status_varint(0) +
                                        status_varint(static_cast<std::int32_t>(ok_json.size())) +
                                        ok_json + "tail"));
  auto answer = status(trailing.address());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("title"), "x");
}

TEST(HostServerStatus, DeadlineAndRefusedConnection) {
  // This server sends nothing and keeps the connection open, so only our own deadline can end the
  // wait.
  FakeStatusServer silent("", /*close_after=*/false);
  auto stalled = status(silent.address(), std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with(engine::kStatusIncomplete)) << stalled.error();
  // 110 is ETIMEDOUT on Linux. It shows that the reader reports a timeout and not the cancellation
  // that the deadline used to stop the read.
  EXPECT_NE(stalled.error().find("(os error 110)"), std::string::npos) << stalled.error();

  // A bound socket that never listens refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one, and getsockname below tells which.
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof bound;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), size), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  // The socket stays open during the call, which keeps the port from being given to another
  // program that might listen on it.
  auto refused = status("127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
  ::close(fd);
  EXPECT_EQ(refused.error(), game::launch::kConnectFailed);
}

#ifdef KESTROVE_STATUS_SERVER_DIR
// Runs against a separate server program instead of prepared bytes, so it also checks that the
// request is one a real implementation accepts.
TEST(HostServerStatus, AGameServerImplementationAnswers) {
  test_support::StatusPeer peer(KESTROVE_STATUS_SERVER_DIR);
  ASSERT_TRUE(peer.port()) << "scripts/setup installs the peer server";
  auto answer = status("localhost:" + std::to_string(*peer.port()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("title"), "Kestrove test");
  EXPECT_EQ(answer->at("description"), "Kestrove test\nsecond line");
  EXPECT_EQ(answer->at("version"), "1.20.1");
  EXPECT_EQ(answer->at("protocol"), 763);
  EXPECT_EQ(answer->at("online_players"), 2);
  EXPECT_EQ(answer->at("max_players"), 20);
  EXPECT_EQ(answer->at("sample_players"), parse(R"(["Alex","Steve"])"));
  EXPECT_EQ(answer->at("host"), "localhost");
  // The peer's icon and its coloured description: "§a" inside a gold text.
  EXPECT_EQ(answer->at("description_runs"),
            parse(R"([{"text":"Kestrove ","color":"#55FF55"},)"
                  R"({"text":"test","color":"#55FF55","bold":true},{"text":"\nsecond line"}])"));
  ASSERT_TRUE(answer->at("favicon").is_string());
  // 22 is the length of the data URL prefix; what follows is the base64 text.
  auto icon = base::decode(std::string_view(answer->at("favicon").as_string()).substr(22));
  ASSERT_TRUE(icon);
  auto picture = worlds::decode(*icon, 64, 4096);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 64u);
  EXPECT_EQ(picture->pixels[0], 255);      // red at the top
  EXPECT_EQ(picture->pixels.back(), 255);  // opaque at the bottom
}
#endif

}  // namespace

}  // namespace engine
