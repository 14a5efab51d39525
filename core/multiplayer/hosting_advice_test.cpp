#include "core/multiplayer/hosting_advice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/json.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/secret_lock.h"

namespace multiplayer {
namespace {

using test_support::at;
using test_support::FakeRoute;
using test_support::text;

TEST(HostingLimits, FollowMemoryAndCores) {
  struct Case {
    std::uint64_t total, available;
    std::uint32_t cores;
    HostingLimits limits;
  } cases[] = {
      {8192, 5000, 8, {3328, 7}},                                    // min(4096, 3464) rounded down
      {8192, 2000, 8, {512, 1}},                                     // 464 raised to the floor
      {1024, 2000, 8, {512, 1}},      {4096, 0, 1, {512, 1}},        // nothing spare
      {65536, 60000, 16, {8192, 20}}, {65536, 60000, 2, {8192, 4}},  // two players per core
      {16384, 9000, 4, {7424, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.available));
    EXPECT_EQ(hosting_limits({c.total, c.available, "normal"}, c.cores), c.limits);
  }
}

TEST(ProviderAdvice, IsKeptWithinTheLimits) {
  const HostingLimits limits{3328, 7};
  struct Case {
    std::string content;
    std::uint32_t players, memory;
    std::string reason;
  } cases[] = {
      {R"({"max_players":50,"memory_mb":100000,"reason":"ok"})", 7, 3328, "ok"},
      {R"({"memory_mb":1000})", 7, 768, std::string(kDefaultAdviceReason)},
      {R"({"memory_mb":300,"max_players":0})", 1, 512, std::string(kDefaultAdviceReason)},
      {R"({"memory_mb":-1,"max_players":-2,"reason":5})", 7, 3328,
       std::string(kDefaultAdviceReason)},
      {R"({"max_players":3.0,"memory_mb":"2048"})", 7, 3328, std::string(kDefaultAdviceReason)},
      {R"({"max_players":3,"memory_mb":2048})", 3, 2048, std::string(kDefaultAdviceReason)},
      {R"({"reason":")" + std::string(100, 'x') + R"("})", 7, 3328, std::string(80, 'x')},
      {"[]", 7, 3328, std::string(kDefaultAdviceReason)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto advice = provider_advice(c.content, limits);
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->max_players, c.players);
    EXPECT_EQ(advice->memory_mb, c.memory);
    EXPECT_EQ(advice->reason, c.reason);
  }
  // Reasons are cut by characters, never inside one.
  auto chinese = provider_advice(R"({"reason":")" +
                                     [] {
                                       std::string many;
                                       for (int i = 0; i < 90; ++i) many += "人";
                                       return many;
                                     }() +
                                     R"("})",
                                 limits);
  ASSERT_TRUE(chinese);
  EXPECT_EQ(chinese->reason.size(), 80u * 3);
  EXPECT_FALSE(provider_advice("sure, 4 players", limits));
}

const std::string kAiHost = std::string(net::kAiService).substr(8);
const std::string kPlayerHost = "provider.example";

class Recommend : public test_support::OneInstanceState {
 protected:
  Recommend() {
    instance.version = "1.20.1";
    instance.loader = "fabric";
  }
  void SetUp() override {
    OneInstanceState::SetUp();
    ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential", 1);
    endpoints.set_memory(8192, 5000);
  }
  void TearDown() override { ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY"); }
  void answer_content(std::string content, std::string host = kAiHost) {
    json::value reply = json::object{
        {"choices", json::array{json::object{{"message", json::object{{"content", content}}}}}}};
    ai.route(host, "/v1/chat/completions",
             {.body = json::compact(reply), .content_type = "application/json"});
  }
  Result<json::value> recommend(std::optional<std::uint64_t> latency = std::nullopt,
                                std::string id = "inst") {
    return test_support::run_task(multiplayer_recommend(*state, id, "world", latency));
  }
  json::value local() const {
    const std::uint32_t cores = logical_cores();
    const HostingLimits limits = hosting_limits({8192, 5000, "normal"}, cores);
    return json::object{
        {"available_mb", 5000}, {"cores", cores},       {"max_players", limits.maximum_players},
        {"memory_mb", 3328},    {"pressure", "normal"}, {"reason", kLocalAdviceReason},
        {"source", "local"},    {"total_mb", 8192}};
  }

  test_support::HttpsFake ai{{kAiHost, kPlayerHost}};
  test_support::TestEndpoints endpoints{ai, {"unserved.example"}};
};

TEST_F(Recommend, SendsTheFactsAndAnswersTheClampedAdvice) {
  answer_content(R"({"max_players":2,"memory_mb":2100,"reason":"两人足够"})");
  auto result = recommend();
  ASSERT_TRUE(result) << result.error();
  json::value expected = local();
  expected.as_object()["max_players"] = 2;
  expected.as_object()["memory_mb"] = 2048;
  expected.as_object()["reason"] = "两人足够";
  expected.as_object()["source"] = "ai-medium";
  EXPECT_EQ(json::compact(*result), json::compact(expected));

  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, kAiHost);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer built-in-test-credential");
  const std::uint32_t cores = logical_cores();
  const std::string facts =
      R"({"loader":"fabric","logical_cores":)" + std::to_string(cores) + R"(,"maximum_players":)" +
      std::to_string(hosting_limits({8192, 5000, ""}, cores).maximum_players) +
      R"(,"memory":{"available_mb":5000,"pressure":"normal","total_mb":8192},"mode":"world","relay_https_ms":null,"safe_memory_mb":3328,"version":"1.20.1"})";
  const json::value body = json::object{
      {"max_completion_tokens", 1200},
      {"messages", json::array{json::object{{"role", "system"}, {"content", kAdvicePrompt}},
                               json::object{{"role", "user"}, {"content", facts}}}},
      {"model", "gpt-5.6-sol"},
      {"reasoning_effort", "medium"},
      {"response_format", json::object{{"type", "json_object"}}}};
  EXPECT_EQ(requests[0].body, json::compact(body));

  ai.clear_log();
  ASSERT_TRUE(recommend(42));
  EXPECT_EQ(at(test_support::parse_json(text(at(test_support::parse_json(ai.requests().at(0).body),
                                                "messages", 1, "content"))),
               "relay_https_ms"),
            42);
}

TEST_F(Recommend, AnyUnusableProviderAnswerGivesTheLocalEstimate) {
  const FakeRoute routes[] = {
      {.status = 500, .body = R"({"choices":[{"message":{"content":"{}"}}]})"},
      {.status = 302, .body = "{}", .redirect_to = "https://" + kAiHost + "/elsewhere"},
      {.body = "<html>"},
      {.body = R"({"choices":[]})"},
      {.body = R"({"choices":[{"message":{"content":7}}]})"},
      {.body = R"({"choices":[{"message":{"content":"sure! here"}}]})"},
      {.body = R"({"choices":[{"message":{"content":"{}"}}]})", .cut_after = 10},
  };
  for (const FakeRoute& route : routes) {
    SCOPED_TRACE(route.body);
    ai.route(kAiHost, "/v1/chat/completions", route);
    auto result = recommend();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(json::compact(*result), json::compact(local()));
  }
}

TEST_F(Recommend, AnotherProviderGetsThePlayersModelAndKey) {
  test_support::SecretLock held(assistant::provider::kProviderKeySecret);
  ASSERT_TRUE(state::set_secret(assistant::provider::kProviderKeySecret, "player-own-key"));
  ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
    db.settings.provider_url = "https://" + kPlayerHost + "/v1";
    db.settings.model = "player-model";
  }));
  answer_content(R"({"max_players":1})", kPlayerHost);
  auto result = recommend();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(at(*result, "max_players"), 1);
  EXPECT_EQ(text(at(*result, "source")), "ai-medium");
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, kPlayerHost);
  EXPECT_EQ(requests[0].authorization, "Bearer player-own-key");
  EXPECT_EQ(text(at(test_support::parse_json(requests[0].body), "model")), "player-model");

  // An unreachable provider is no failure of the command.
  ASSERT_TRUE(state->update_db_blocking(
      [](state::Database& db) { db.settings.provider_url = "https://unserved.example"; }));
  auto unreachable = recommend();
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(json::compact(*unreachable), json::compact(local()));
  ASSERT_TRUE(state::delete_secret(assistant::provider::kProviderKeySecret));
}

TEST_F(Recommend, FailsOnlyForTheInstanceOrTheProviderSettings) {
  EXPECT_EQ(recommend(std::nullopt, "nope").error(), state::kInstanceNotFound);
  ASSERT_TRUE(state->update_db_blocking(
      [](state::Database& db) { db.settings.provider_url = "http://" + kPlayerHost; }));
  EXPECT_EQ(recommend().error(), assistant::provider::kProviderNeedsHttps);
  EXPECT_TRUE(ai.requests().empty());
}

}  // namespace
}  // namespace multiplayer
