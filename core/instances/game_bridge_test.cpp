/*
 * Tests the bridge file reader, the base address rule, the HTTP exchange and the add-server body.
 * The file tests write into a temporary folder and read it back through the public functions. The
 * exchange tests send requests to a BridgeFake, which is told what to reply and records what it
 * received, while run_task turns a coroutine into a plain call. Refusals are compared with the
 * shared sentence constants, so each failure must give its own sentence and not just any error.
 * The test that uses up all descriptors runs in a child process.
 */
#include "core/instances/game_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/base/json.h"
#include "core/instances/game_bridge_commands.h"
#include "core/net/http_messages.h"
#include "core/state/app_state.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace instances {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BridgeFake;
using test_support::BridgeReply;
using test_support::run_task;

namespace {

// The default limit is 2 seconds instead of kReadLimit's 8, so a hanging exchange fails sooner.
Result<json::value> get(const std::string& url, std::optional<std::string> token = std::nullopt,
                        std::chrono::milliseconds limit = 2s) {
  return run_task(instances::get_json(url, std::move(token), limit));
}

TEST(BridgeFile, OnlyASmallRegularJsonObjectWithAPortCounts) {
  test_support::TempDir dir;
  // Each call overwrites the same file, so no case sees the content of the one before.
  auto read = [&](std::string_view text) {
    test_support::write_file(dir / "vantlock-bridge.json", text);
    return instances::read_bridge(dir.path());
  };
  EXPECT_EQ(read(R"({"port":25570})"), (BridgeFile{.port = 25570}));
  // The host keeps its spaces, because trimming is left to bridge_base, and the unknown member is
  // ignored.
  EXPECT_EQ(read(R"({"host":" localhost ","port":1,"pid":7,"mod":"M","version":2,"extra":[]})"),
            (BridgeFile{.host = " localhost ", .port = 1, .pid = 7, .mod = "M", .version = 2}));
  // Null counts as absent, and port 0 is still a readable file at this level.
  EXPECT_EQ(read(R"({"host":null,"port":0,"pid":null,"mod":null,"version":null})"),
            (BridgeFile{.port = 0}));
  // The padding alone is 4096 characters, so the file exceeds the cap although its JSON is valid.
  const std::string padded = R"({"port":5,"pad":")" + std::string(4096, 'x') + "\"}";
  for (std::string_view refused :
       {std::string_view(R"({"host":"127.0.0.1"})"), std::string_view(R"({"port":65536})"),
        std::string_view(R"({"port":-1})"), std::string_view(R"({"port":"5"})"),
        std::string_view(R"({"port":5,"port":6})"), std::string_view(R"({"port":5,"pid":-3})"),
        std::string_view(R"({"port":5,"host":7})"), std::string_view(R"([5])"),
        std::string_view(R"({"port":5} x)"), std::string_view(padded)})
    EXPECT_EQ(read(refused), std::nullopt) << refused.substr(0, 40);

  // The file has to go before the mkfifo below, which fails on an existing path.
  fs::remove(dir / "vantlock-bridge.json");
  EXPECT_EQ(instances::read_bridge(dir.path()), std::nullopt);
  // A FIFO in its place is skipped at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir / "vantlock-bridge.json").c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, so a reader that tried one would
  // hang here instead of failing.
  EXPECT_EQ(instances::read_bridge(dir.path()), std::nullopt);
}

TEST(BridgeBase, TheAnnouncedHostMustBeThisMachineAndTheAddressIsAlwaysNumeric) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir / "data");
  ASSERT_TRUE(state);
  // Reduces the Bridge to its base, so that one call can be compared with either an address or a
  // sentence.
  auto base = [&](std::string_view file) -> Result<std::string> {
    test_support::write_file(dir / "game/vantlock-bridge.json", file);
    auto bridge = instances::bridge_base(**state, "inst", dir / "game");
    if (!bridge) return fail(bridge.error());
    return bridge->base;
  };
  // The JSON escape \t becomes a real tab. It is trimmed with the space, and localhost is replaced
  // by the number.
  EXPECT_EQ(base(R"({"host":" localhost\t","port":25570})"), "http://127.0.0.1:25570");
  EXPECT_EQ(base(R"({"port":9})"), "http://127.0.0.1:9");
  EXPECT_EQ(base(R"({"host":"192.168.1.5","port":9})").error(), instances::kBridgeNotLoopback);
  EXPECT_EQ(base(R"({"host":"LOCALHOST","port":9})").error(), instances::kBridgeNotLoopback);
  EXPECT_EQ(base(R"({"port":0})").error(), instances::kBridgePortInvalid);
  // A port of the wrong type makes read_bridge return nothing, so the answer is "not ready" and
  // not "invalid port", unlike the 0 above.
  EXPECT_EQ(base(R"({"port":"9"})").error(), instances::kBridgeNotReady);

  // The token of the run the core started goes with the address; without
  // such a run there is none.
  test_support::write_file(dir / "game/vantlock-bridge.json", R"({"port":9})");
  EXPECT_EQ(instances::bridge_base(**state, "inst", dir / "game")->token, std::nullopt);
  (**(*state)->running_games.lock())["inst"] = state::RunningGame{.pid = 1, .bridge_token = "t0k"};
  EXPECT_EQ(instances::bridge_base(**state, "inst", dir / "game")->token, "t0k");
  // The token is found by instance id, not by folder: the same folder under another id has none.
  EXPECT_EQ(instances::bridge_base(**state, "other", dir / "game")->token, std::nullopt);
}

TEST(BridgeExchange, RepliesAreCheckedAndEveryFailureHasItsSentence) {
  BridgeFake fake;
  BridgeFake elsewhere;
  const std::string url = fake.base() + "/v1/health";
  struct Case {
    BridgeReply reply;
    Result<json::value> expected;
  };
  // Two quotes and kMaxReplyBytes - 2 letters make exactly the cap, which is accepted. The space
  // added in the last case is harmless to JSON but makes the reply one byte too long.
  const std::string huge_json = "\"" + std::string(instances::kMaxReplyBytes - 2, 'x') + "\"";
  // The first reply says ok:false and is still a success, since the exchange judges only the
  // status and the form of the JSON. The second object with "a" twice shows that repeated members
  // are refused.
  const Case cases[] = {
      {{.body = R"({"ok":false,"error":"no world"})"},
       test_support::parse_json(R"({"ok":false,"error":"no world"})")},
      {{.status = 500}, fail(net::http(500, instances::kBridgeRequestContext))},
      {{.status = 404, .body = "{}"}, fail(net::http(404, instances::kBridgeRequestContext))},
      {{.status = 302, .location = elsewhere.base() + "/v1/health"},
       fail(net::http(302, instances::kBridgeRequestContext))},
      {{.body = "<html>"}, fail(std::string(instances::kBridgeReplyInvalid))},
      {{.body = R"({"a":1,"a":2})"}, fail(std::string(instances::kBridgeReplyInvalid))},
      {{.body = huge_json},
       json::value(json::string(std::string(instances::kMaxReplyBytes - 2, 'x')))},
      {{.body = huge_json + " "}, fail(std::string(instances::kBridgeReplyInvalid))},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    auto answer = get(url);
    // Stops the test on a mismatch, because the lines below read the value or the error of both
    // sides.
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.reply.body.substr(0, 30);
    if (answer)
      EXPECT_TRUE(json::equal(*answer, *c.expected));
    else
      EXPECT_EQ(answer.error(), c.expected.error()) << c.reply.status;
  }
  EXPECT_TRUE(elsewhere.requests().empty());  // the redirect was not followed
}

TEST(BridgeExchange, TheTimeLimitCoversTheWholeExchange) {
  // The point at which the time runs out decides the sentence: before the head is complete the
  // bridge is unreachable, after 5 bytes of body the reply is invalid.
  BridgeFake fake;
  for (const auto& [reply, sentence] :
       {std::pair{BridgeReply{.stall_head = true}, instances::kBridgeUnreachable},
        std::pair{BridgeReply{.body = R"({"ok":true,"pad":"xxxxxxxx"})", .stall_body_after = 5},
                  instances::kBridgeReplyInvalid}}) {
    fake.reply(reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(fake.base() + "/v1/state", std::nullopt, 500ms).error(), sentence);
    // Five times the 500 ms limit leaves room for a slow machine, yet stays well below the default
    // limits of 8 and 20 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    auto posted = run_task(
        instances::post_json(fake.base() + "/v1/lan/open", json::object(), std::nullopt, 500ms));
    EXPECT_EQ(posted.error(), sentence);
  }
}

TEST(BridgeExchange, OnlyThisMachineIsContactedDirectlyWithTheTokenWhenThereIsOne) {
  // Proxy settings of any kind are not for the bridge.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "", 1);
  // An exchange that obeyed the variables above would go to port 9 and never reach this fake.
  // no_proxy is emptied so that no exemption can hide that.
  BridgeFake fake;
  EXPECT_TRUE(get(fake.base() + "/v1/events?since=4", "secret"));
  // Uses the name localhost, where the first request used the number, to show that the Host header
  // keeps the caller's spelling.
  auto posted = run_task(instances::post_json(
      "http://localhost:" + std::to_string(fake.port()) + "/v1/servers/add",
      test_support::parse_json(R"({"ip":"a.example:25565","name":"我的"})"), std::nullopt, 2s));
  EXPECT_TRUE(posted) << posted.error();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    ::unsetenv(name);

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/events?since=4");
  EXPECT_EQ(log[0].host, "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(log[0].authorization, "Bearer secret");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].host, "localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(log[1].authorization, "");
  EXPECT_EQ(log[1].content_type, "application/json");
  EXPECT_EQ(log[1].body, R"({"ip":"a.example:25565","name":"我的"})");

  EXPECT_EQ(get("http://192.0.2.1:80/v1/health").error(), instances::kBridgeLeftLoopback);
  EXPECT_EQ(get("https://127.0.0.1:1/v1/health").error(), instances::kBridgeLeftLoopback);
  // A comparison of only the start of the host would let this name through.
  EXPECT_EQ(get("http://127.0.0.1.example:1/").error(), instances::kBridgeLeftLoopback);
}

TEST(BridgeExchange, NobodyListeningMeansTheGameIsGone) {
  std::uint16_t port;
  {
    // The fake lives only in this block. Its port was in use a moment ago and is closed by the
    // time of the request, so nobody is likely to be listening there.
    BridgeFake gone;
    port = gone.port();
  }
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/v1/health").error(),
            instances::kBridgeUnreachable);
}

// Asks the bridge once every descriptor the process may have is taken (after
// one first request has set up everything the runtime keeps).
void ask_without_descriptors() {
  boost::asio::io_context io;
  auto ask = [&] {
    auto answer = boost::asio::co_spawn(
        io, instances::get_json("http://127.0.0.1:9/v1/health", std::nullopt, 1s),
        boost::asio::use_future);
    // run() leaves the context stopped once its work is done, so without restart() the second ask
    // would never run and answer.get() would wait forever.
    io.restart();
    io.run();
    return answer.get();
  };
  (void)ask();
  // The low limit keeps the loop below short. It comes after the first ask, which needs
  // descriptors of its own.
  const rlimit limit{256, 256};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The descriptors are kept open on purpose, and the loop ends at the first open that fails.
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  auto result = ask();
  // _Exit skips destructors and exit handlers, which have no place in this starved process. Only
  // the exact sentence gives status 0; anything else is printed and gives 1.
  if (!result && result.error() == instances::kLocalClientFailed) std::_Exit(0);
  std::fprintf(stderr, "%s\n", result ? "answered" : result.error().c_str());
  std::_Exit(1);
}

// EXPECT_EXIT runs the call in a child process, so the lowered limit and the full descriptor table
// do not reach the other tests.
TEST(BridgeExchangeDeathTest, NoDescriptorLeftMeansNoLocalClient) {
  EXPECT_EXIT(ask_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(AddServerBody, TheAddressAndNameAreCheckedBeforeTheModIsAsked) {
  struct Case {
    std::string ip;
    std::optional<std::string> name;
    // The expected body as compact JSON text, or the refusal.
    Result<std::string> body;
  };
  const std::string address_invalid(instances::kServerAddressInvalid);
  const std::string name_invalid(instances::kServerNameInvalid);
  // Both limits are tried from each side: 200 and 201 characters for the address, 80 and 81 for
  // the name. The address that begins with 服 has 200 characters but 202 bytes, so a count of bytes
  // would refuse it. The NUL case passes its length, as the string would otherwise end after "a".
  const Case cases[] = {
      {" play.example:25565 ", std::nullopt, R"({"ip":"play.example:25565"})"},
      {"a", "  Friends  ", R"({"ip":"a","name":"  Friends  "})"},
      {"a", "   ", R"({"ip":"a"})"},
      {"a", "", R"({"ip":"a"})"},
      {std::string(200, 'x'), std::nullopt, R"({"ip":")" + std::string(200, 'x') + "\"}"},
      {"服" + std::string(199, 'x'), std::nullopt, R"({"ip":"服)" + std::string(199, 'x') + "\"}"},
      {"a", std::string(80, 'n'), R"({"ip":"a","name":")" + std::string(80, 'n') + "\"}"},
      {"   ", std::nullopt, fail(address_invalid)},
      {std::string(201, 'x'), std::nullopt, fail(address_invalid)},
      {"a\nb", std::nullopt, fail(address_invalid)},
      {"a\rb", std::nullopt, fail(address_invalid)},
      {std::string("a\0b", 3), std::nullopt, fail(address_invalid)},
      {"a", std::string(81, 'n'), fail(name_invalid)},
      {"a", "tab\there", fail(name_invalid)},
      {"a", "del\x7f", fail(name_invalid)},
  };
  for (const auto& c : cases) {
    auto body = instances::add_server_body(c.ip, c.name);
    // Either outcome is turned into text before comparing, so an unexpected refusal shows its
    // sentence in the failure message.
    if (c.body)
      EXPECT_EQ(body ? json::compact(*body) : body.error(), *c.body) << c.ip;
    else
      EXPECT_EQ(body ? json::compact(*body) : body.error(), c.body.error()) << c.ip;
  }
}

}  // namespace

}  // namespace instances
