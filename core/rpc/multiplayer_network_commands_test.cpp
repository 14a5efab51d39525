// The multiplayer network check through the built core's line protocol, with
// the built-in relay's health answered by the HTTPS fake.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/multiplayer/network_check.h"
#include "core/net/service_addresses.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"

namespace rpc {

namespace {

using test_support::FakeRoute;
using test_support::result_of;

constexpr std::string_view kRelayHost = "relay.vantlock.app";
constexpr std::string_view kHealthPath = "/realy/health";

std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  if (const json::object* members = value.if_object())
    for (const auto& member : *members) keys.emplace_back(member.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

class MultiplayerNetworkCommand : public ::testing::Test {
 protected:
  void SetUp() override { session.start(); }
  json::value check(const json::value& arguments) {
    json::value answer = session.ask("multiplayer_network", arguments);
    const json::value* result = json::member(answer, "result");
    return result ? *result : answer;
  }
  test_support::HttpsFake relay{{std::string(kRelayHost)}};
  test_support::TestEndpoints endpoints{relay};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(MultiplayerNetworkCommand, SkippingTheRelayAnswersFourMembersWithoutARequest) {
  relay.route(std::string(kRelayHost), std::string(kHealthPath),
              {.body = R"({"service":"vantlock-relay","protocol":1})"});
  for (const json::value arguments : {json::value{{"skip_relay", true}}, {{"skipRelay", true}}}) {
    const json::value result = check(arguments);
    EXPECT_EQ(keys_of(result),
              (std::vector<std::string>{"local_address", "note", "relay_ready", "relay_url"}));
    EXPECT_EQ(json::text_member(result, "note"), multiplayer::kRelaySkippedNote);
    EXPECT_EQ(json::text_member(result, "relay_url"), net::kRelayService);
    EXPECT_EQ(json::bool_member(result, "relay_ready"), false);
  }
  EXPECT_EQ(relay.count("", kHealthPath), 0u);
}

TEST_F(MultiplayerNetworkCommand, TheRelayIsReadyOnlyWhenItNamesItsServiceAndProtocolOne) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: ready
  };
  const std::vector<Case> cases = {
      {200, R"({"service":"vantlock-relay","protocol":1,"rooms":3})", ""},
      {503, R"({"service":"vantlock-relay","protocol":1})",
       multiplayer::relay_status_sentence(503)},
      {200, R"({"service":"vantlock-relay","protocol":2})", std::string(multiplayer::kNotTheRelay)},
      {200, R"({"service":"vantlock-relay","protocol":1.0})",
       std::string(multiplayer::kNotTheRelay)},
      {200, "<html>ok</html>", std::string(multiplayer::kNotTheRelay)},
      {200, std::string(70000, ' ') + R"({"service":"vantlock-relay","protocol":1})",
       std::string(multiplayer::kNotTheRelay)},
  };
  for (const Case& c : cases) {
    relay.route(std::string(kRelayHost), std::string(kHealthPath),
                {.status = c.status, .body = c.body, .content_type = "application/json"});
    // Legacy pages name the flag in camel case.
    const json::value result = check({{"skipRelay", false}});
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{
                                   "local_address", "note", "public_reachability", "relay_error",
                                   "relay_latency_ms", "relay_ready", "relay_url"}))
        << c.body.substr(0, 60);
    EXPECT_EQ(json::text_member(result, "public_reachability"), "unknown");
    EXPECT_EQ(json::text_member(result, "note"), multiplayer::kCheckNote);
    if (c.error.empty()) {
      EXPECT_EQ(json::bool_member(result, "relay_ready"), true);
      EXPECT_TRUE(json::member(result, "relay_error")->is_null());
      EXPECT_TRUE(json::int_member(result, "relay_latency_ms").has_value());
    } else {
      EXPECT_EQ(json::bool_member(result, "relay_ready"), false) << c.body.substr(0, 60);
      EXPECT_EQ(json::text_member(result, "relay_error"), c.error) << c.body.substr(0, 60);
      EXPECT_TRUE(json::member(result, "relay_latency_ms")->is_null());
    }
  }
}

TEST(MultiplayerNetworkUnreachable, AnUnreachableRelayIsReportedInTheAnswer) {
  test_support::HttpsFake relay{{std::string(kRelayHost)}};
  test_support::TestEndpoints refused{relay, {std::string(kRelayHost)}};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  const json::value result = *json::member(session.ask("multiplayer_network"), "result");
  EXPECT_EQ(json::bool_member(result, "relay_ready"), false);
  EXPECT_EQ(json::text_member(result, "relay_error"), multiplayer::kRelayUnreachable);
}

TEST(MultiplayerNetworkWithoutRoute, TheLocalAddressIsNull) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // A network namespace of its own: a loopback interface and no route.
  session.start_wrapped("/usr/bin/unshare", {"--net"});
  const json::value answer = session.ask("multiplayer_network", {{"skip_relay", true}});
  EXPECT_EQ(answer, result_of(json::object{{"local_address", nullptr},
                                           {"note", multiplayer::kRelaySkippedNote},
                                           {"relay_ready", false},
                                           {"relay_url", net::kRelayService}}));
}

}  // namespace

}  // namespace rpc
