// The AI provider's connection test and the product page through the built
// core's line protocol, with the provider answered by the HTTPS fake.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assistant/provider/provider_check.h"
#include "core/net/connectivity.h"
#include "core/net/service_addresses.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace {

using test_support::FakeRoute;
using test_support::outcome;

const std::string kAiHost = std::string(net::kAiService).substr(8);
const std::string kPlayerHost = "provider.example";
const std::vector<std::string> kProbeHosts = {"www.baidu.com", "www.google.com"};

std::string status_sentence(int status) {
  return std::string(assistant::provider::kProviderStatusPrefix) + std::to_string(status) +
         std::string(assistant::provider::kProviderStatusSuffix);
}

class ProviderTestCommand : public ::testing::Test {
 protected:
  void start(bool with_key = true) {
    for (const std::string& host : kProbeHosts) ai.route(host, "/", {});
    std::map<std::string, std::optional<std::string>> env;
    if (with_key) env["KESTROVE_TEST_AI_SERVICE_KEY"] = "built-in-test-credential";
    session.start(env);
  }
  test_support::HttpsFake ai{{kAiHost, kPlayerHost, "www.baidu.com", "www.google.com"}};
  test_support::TestEndpoints endpoints{ai};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(ProviderTestCommand, ListsTheMatchingModelsOfTheSavedProvider) {
  ai.route(kAiHost, "/v1/models",
           {.body = R"({"data":[{"id":"gpt-5.6-sol"},{"id":"x-sol-mini"},{"id":"other"},)"
                    R"({"id":7},"bare",{"id":"gpt-5.6-sol"}]})",
            .content_type = "application/json"});
  start();
  EXPECT_EQ(outcome(session.ask("provider_test")),
            (json::value{{"result",
                          {{"matches", {"gpt-5.6-sol", "x-sol-mini", "gpt-5.6-sol"}},
                           {"model_available", true}}}}));
  const auto requests = ai.requests();
  std::vector<test_support::LoggedRequest> listed;
  for (const auto& request : requests)
    if (request.path == "/v1/models") listed.push_back(request);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].method, "GET");
  EXPECT_EQ(listed[0].host, kAiHost);
  EXPECT_EQ(listed[0].authorization, "Bearer built-in-test-credential");
}

TEST_F(ProviderTestCommand, EveryOtherAnswerHasItsOutcome) {
  struct Case {
    FakeRoute route;
    json::value expected;
  };
  const json::value nothing = {
      {"result", {{"matches", json::array()}, {"model_available", false}}}};
  const std::vector<Case> cases = {
      {{.body = R"([{"id":"gpt-5.6-sol"}])"}, nothing},
      {{.body = R"({"models":[{"id":"gpt-5.6-sol"}]})"}, nothing},
      {{.body = R"({"data":[{"id":"GPT-5.7-SOL"}]})"}, nothing},
      {{.body = "not json"}, {{"error", std::string(assistant::provider::kModelListInvalid)}}},
      {{.body = std::string(assistant::provider::kMaxModelListBytes + 1, ' ')},
       {{"error", std::string(assistant::provider::kModelListInvalid)}}},
      {{.body = R"({"data":[{"id":"gpt-5.6-sol"}])", .cut_after = 10},
       {{"error", std::string(assistant::provider::kModelListInvalid)}}},
      {{.status = 401, .body = "{}"}, {{"error", status_sentence(401)}}},
      {{.redirect_to = "https://" + kAiHost + "/elsewhere"}, {{"error", status_sentence(302)}}},
      {{.stall_head = true, .stall_time = std::chrono::milliseconds(25000)},
       {{"error", std::string(assistant::provider::kProviderUnreachable)}}},
  };
  start();
  for (const auto& c : cases) {
    ai.route(kAiHost, "/v1/models", c.route);
    EXPECT_EQ(outcome(session.ask("provider_test", json::object(), std::chrono::seconds(30))),
              c.expected)
        << c.route.body.substr(0, 40) << " " << c.route.status;
  }
}

TEST_F(ProviderTestCommand, NeedsTheBuiltInKeyAndANetwork) {
  start(/*with_key=*/false);
  EXPECT_EQ(outcome(session.ask("provider_test")), (json::value{{"error", "内置 AI 连接不可用"}}));
  // Offline: nothing is asked of the provider.
  test_support::TestEndpoints offline{ai, kProbeHosts};
  start();
  EXPECT_EQ(outcome(session.ask("provider_test")),
            (json::value{{"error", std::string(net::kOffline)}}));
  for (const auto& request : ai.requests()) EXPECT_NE(request.path, "/v1/models");
}

TEST_F(ProviderTestCommand, APlayersProviderGetsThePlayersKeyAtTheHostThatWasChecked) {
  ai.route(kPlayerHost, "/a b/v1/models",
           {.body = R"({"data":[{"id":"mine"}]})", .content_type = "application/json"});
  start();
  json::value settings = session.ask("snapshot");
  json::value chosen = *json::member(*json::member(settings, "result"), "settings");
  chosen.as_object()["provider_url"] = kPlayerHost + "/a b/v1/";
  chosen.as_object()["model"] = "mine";
  ASSERT_EQ(outcome(session.ask("save_settings", {{"settings", chosen}, {"key", "player-key"}})),
            (json::value{{"result", nullptr}}));
  EXPECT_EQ(outcome(session.ask("provider_test")),
            (json::value{{"result", {{"matches", json::array()}, {"model_available", true}}}}));
  bool asked = false;
  for (const auto& request : ai.requests()) {
    if (request.target == "/a%20b/v1/models") {
      asked = true;
      EXPECT_EQ(request.host, kPlayerHost);
      EXPECT_EQ(request.authorization, "Bearer player-key");
    }
  }
  EXPECT_TRUE(asked);
}

TEST(ProductWebsiteCommand, OpensThePageOrNamesTheSite) {
  test_support::TempDir dir;
  const auto seen = dir / "opened";
  const auto opener = dir / "opener";
  test_support::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start({{"KESTROVE_TEST_OPENER", opener.string()}});
  EXPECT_EQ(outcome(session.ask("open_product_website")), (json::value{{"result", nullptr}}));
  for (int i = 0; i < 100 && test_support::read_file(seen).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test_support::read_file(seen), net::kProductWebsite);

  session.start({{"KESTROVE_TEST_OPENER", (dir / "missing").string()}});
  EXPECT_EQ(outcome(session.ask("open_product_website")),
            (json::value{{"error", std::string(assistant::provider::kBrowserUnavailable) +
                                       "vantlock.app"}}));
}

}  // namespace

}  // namespace rpc
