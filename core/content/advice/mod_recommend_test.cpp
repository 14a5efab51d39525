#include "core/content/advice/mod_recommend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/assistant/provider/provider_client.h"
#include "core/base/json.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/ai_fake.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/secret_lock.h"

namespace content::advice {

using test_support::at;
using test_support::CatalogueProject;
using test_support::CatalogueVersion;
using test_support::FakeRoute;
using test_support::text;

namespace {

const std::string kAiHost = std::string(net::kAiService).substr(8);
const std::string kPlayerHost = "provider.example";

std::string host_of(std::string_view url) {
  std::string host(url.substr(8));
  return host.substr(0, host.find('/'));
}

class ModRecommend : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential", 1);
    for (std::string id : {"A", "B", "C", "D", "E", "F", "G", "X"})
      catalogue.add(CatalogueProject{
          .id = id,
          .slug = "slug-" + id,
          .title = "Title " + id,
          .versions = {CatalogueVersion{
              .id = id + "1", .files = {{.filename = id + ".jar", .content = "jar " + id}}}}});
    // The instance already has project X.
    test_support::write_file(game_dir / "mods/x.jar", "jar X");
    std::vector<std::pair<std::string, const test_support::HttpsFake*>> hosts = {
        {std::string(net::kModrinthApiHost), &catalogue.https()},
        {std::string(net::kModrinthCdnHost), &catalogue.https()},
        {host_of(net::kReachabilityProbeChina), &catalogue.https()},
        {host_of(net::kReachabilityProbeWorld), &catalogue.https()},
        {kAiHost, &ai},
        {kPlayerHost, &ai}};
    endpoints = std::make_unique<test_support::TestEndpoints>(hosts);
  }
  void TearDown() override { ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY"); }
  test_support::AiFake& provider(const std::string& host) {
    return host == kPlayerHost ? player_provider : builtin_provider;
  }
  void answer(std::string host, FakeRoute route) {
    provider(host).reply_raw(route.body, {.status = route.status});
  }
  void answer_content(std::string content, std::string host = kAiHost) {
    provider(host).reply_content(content);
  }
  Result<json::value> recommend(std::string id = "inst") {
    return test_support::run_task(content::advice::mod_catalog_recommend(*state, id));
  }
  test_support::HttpsFake ai{{kAiHost, kPlayerHost}};
  test_support::AiFake builtin_provider{ai, kAiHost};
  test_support::AiFake player_provider{ai, kPlayerHost};
  std::unique_ptr<test_support::TestEndpoints> endpoints;
};

TEST_F(ModRecommend, AtMostSixCheckedPicksFromTheCandidates) {
  const std::string long_reason(200, 'r');
  answer_content(json::compact(json::object{
      {"summary", std::string(100, 's')},
      {"recommendations",
       json::array{json::object{{"project_id", "A"}, {"reason", long_reason}},
                   json::object{{"project_id", "A"}, {"reason", "again"}},
                   json::object{{"project_id", "FOREIGN"}}, json::object{{"project_id", "X"}},
                   json::object{{"project_id", "B"}},
                   json::object{{"project_id", "C"}, {"reason", "c"}},
                   json::object{{"project_id", "D"}, {"reason", "late"}}}}}));
  auto result = recommend();
  ASSERT_TRUE(result) << result.error();
  const json::value& hits = at(*result, "hits");
  ASSERT_EQ(hits.as_array().size(), 3u) << json::compact(hits);
  EXPECT_EQ(text(at(hits, 0, "project_id")), "A");
  EXPECT_EQ(text(at(hits, 0, "recommendation_reason")), std::string(90, 'r'));
  EXPECT_EQ(text(at(hits, 1, "recommendation_reason")), content::advice::kDefaultReason);
  EXPECT_EQ(text(at(hits, 2, "project_id")), "C");
  EXPECT_EQ(at(*result, "total_hits"), 3);
  EXPECT_EQ(text(at(*result, "summary")), std::string(90, 's'));
  EXPECT_EQ(text(at(*result, "source")), "modrinth");
  EXPECT_EQ(text(at(*result, "installed", 0, "project_id")), "X");

  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer built-in-test-credential");
  const json::value body = test_support::parse_json(requests[0].body);
  EXPECT_EQ(text(at(body, "model")), "gpt-5.6-sol");
  EXPECT_EQ(at(body, "max_completion_tokens"), 1800);
  EXPECT_EQ(text(at(body, "messages", 0, "content")), content::advice::kRecommendPrompt);
  const std::string context = text(at(body, "messages", 1, "content"));
  EXPECT_EQ(json::compact(test_support::parse_json(context)), context);  // sorted keys
  const json::value sent = test_support::parse_json(context);
  EXPECT_EQ(at(sent, "candidates").as_array().size(), 7u);  // A to G once each, never X
  EXPECT_EQ(
      json::compact(at(sent, "candidates", 0)),
      R"({"categories":null,"client_side":null,"description":null,"project_id":"A","server_side":null,"title":"Title A"})");
  EXPECT_EQ(json::compact(at(sent, "instance")),
            R"({"loaders":["fabric"],"minecraft":"1.20.1","name":"Test"})");
}

TEST_F(ModRecommend, AnotherProviderGetsThePlayersModelAndKey) {
  test_support::SecretLock held(assistant::provider::kProviderKeySecret);
  ASSERT_TRUE(state::set_secret(assistant::provider::kProviderKeySecret, "player-own-key"));
  ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
    db.settings.provider_url = "https://" + kPlayerHost + "/v1";
    db.settings.model = "player-model";
  }));
  answer_content("[]", kPlayerHost);
  auto result = recommend();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(at(*result, "total_hits"), 0);
  EXPECT_EQ(text(at(*result, "summary")), content::advice::kDefaultSummary);
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, kPlayerHost);
  EXPECT_EQ(requests[0].authorization, "Bearer player-own-key");
  EXPECT_EQ(text(at(test_support::parse_json(requests[0].body), "model")), "player-model");
  ASSERT_TRUE(state::delete_secret(assistant::provider::kProviderKeySecret));
}

TEST_F(ModRecommend, EveryUnusableReplyHasItsSentence) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string sentence;
  } cases[] = {
      {"server error", {.status = 500, .body = "{}"}, net::http(500, "AI 推荐")},
      {"not json", {.body = "<html>"}, std::string(content::advice::kAiReplyInvalid)},
      {"no choices",
       {.body = R"({"choices":[]})"},
       std::string(content::advice::kAiNoRecommendation)},
      {"content not json",
       {.body = R"({"choices":[{"message":{"content":"sure! here"}}]})"},
       std::string(content::advice::kAiFormatInvalid)},
  };
  for (const auto& c : cases) {
    answer(kAiHost, c.route);
    auto result = recommend();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.sentence) << c.name;
  }
  // A provider that does not answer at all.
  test_support::SecretLock held(assistant::provider::kProviderKeySecret);
  ASSERT_TRUE(state::set_secret(assistant::provider::kProviderKeySecret, "player-own-key"));
  ASSERT_TRUE(state->update_db_blocking(
      [](state::Database& db) { db.settings.provider_url = "https://unserved.example"; }));
  EXPECT_EQ(recommend().error(), content::advice::kAiUnreachable);
  ASSERT_TRUE(state::delete_secret(assistant::provider::kProviderKeySecret));
}

TEST_F(ModRecommend, AVanillaInstanceIsRefusedBeforeAnySearch) {
  set_loader("vanilla");
  catalogue.clear_log();
  EXPECT_EQ(recommend().error(), content::advice::kNeedsModdedInstance);
  EXPECT_TRUE(catalogue.api_targets().empty());
  EXPECT_TRUE(ai.requests().empty());
}

}  // namespace

}  // namespace content::advice
