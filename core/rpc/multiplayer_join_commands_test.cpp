// Hosting advice and joining through the built core's line protocol.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/multiplayer/hosting_advice.h"
#include "core/multiplayer/multiplayer_join.h"
#include "core/net/service_addresses.h"
#include "core/rpc/arguments.h"
#include "core/state/app_state.h"
#include "relay/clock.h"
#include "relay/invite.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;

const std::string kAiHost = std::string(net::kAiService).substr(8);

class MultiplayerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    test_support::write_file(session.data() / "cache/versions/1.20.1/1.20.1.json",
                             R"({"id":"1.20.1"})");
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = "inst",
                              .name = "I",
                              .version = "1.20.1",
                              .loader = "vanilla",
                              .game_dir = (session.home() / "game").string(),
                              .managed = true});
    }));
    fs::create_directories(session.home() / "game");
    endpoints.set_memory(8192, 5000, "warning");
    session.start({{"KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential"}});
  }
  test_support::HttpsFake ai{{kAiHost}};
  test_support::TestEndpoints endpoints{ai};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(MultiplayerCommands, RecommendAnswersTheProvidersAdviceOrTheLocalEstimate) {
  ai.route(
      kAiHost, "/v1/chat/completions",
      {.body = R"({"choices":[{"message":{"content":"{\"max_players\":3,\"memory_mb\":1000}"}}]})",
       .content_type = "application/json"});
  const json::value answer =
      session.ask("multiplayer_recommend", {{"id", "inst"}, {"mode", "server"}, {"latencyMs", 80}});
  const json::value& result = at(answer, "result");
  EXPECT_EQ(at(result, "memory_mb"), 768) << json::compact(answer);
  EXPECT_EQ(at(result, "available_mb"), 5000);
  EXPECT_EQ(at(result, "total_mb"), 8192);
  EXPECT_EQ(text(at(result, "pressure")), "warning");
  EXPECT_EQ(text(at(result, "source")), "ai-medium");
  const json::value facts = test_support::parse_json(
      text(at(test_support::parse_json(ai.requests().at(0).body), "messages", 1, "content")));
  EXPECT_EQ(at(facts, "relay_https_ms"), 80);
  EXPECT_EQ(text(at(facts, "mode")), "server");

  ai.route(kAiHost, "/v1/chat/completions", {.status = 503, .body = "busy"});
  const json::value local =
      at(session.ask("multiplayer_recommend", {{"id", "inst"}, {"mode", "world"}}), "result");
  EXPECT_EQ(text(at(local, "source")), "local");
  EXPECT_EQ(at(local, "memory_mb"), 3328);
  EXPECT_EQ(text(at(local, "reason")), multiplayer::kLocalAdviceReason);

  EXPECT_EQ(session.ask("multiplayer_recommend", {{"id", "gone"}, {"mode", "world"}}),
            test_support::error_of(state::kInstanceNotFound));
  EXPECT_EQ(
      session.ask("multiplayer_recommend", {{"id", "inst"}, {"mode", "world"}, {"latency_ms", -1}}),
      test_support::error_of(rpc::invalid_argument("latency_ms")));
}

TEST_F(MultiplayerCommands, JoinRecordsTheSessionAndTheGameListsTheAddress) {
  test_support::BridgeFake mod;
  mod.announce(session.home() / "game");
  mod.reply({.body = R"({"ok":true})"});
  const relay::Invite invite{.v = 1,
                             .mode = "direct",
                             .host = "2001:db8::7",
                             .port = 25570,
                             .expires = relay::now() + 600,
                             .version = "1.20.1"};
  const json::value answer =
      session.ask("multiplayer_join", {{"id", "inst"}, {"code", *invite.encode()}});
  const json::value& result = at(answer, "result");
  EXPECT_EQ(text(at(result, "address")), "[2001:db8::7]:25570") << json::compact(answer);
  EXPECT_EQ(at(result, "added_to_game"), true);
  EXPECT_EQ(text(at(result, "note")), multiplayer::kJoinNote);
  ASSERT_EQ(mod.requests().size(), 1u);
  EXPECT_EQ(mod.requests()[0].target, "/v1/servers/add");

  const json::value listed = at(session.ask("multiplayer_sessions"), "result");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(json::compact(at(listed, 0)), json::compact(at(result, "session")));
  const std::string id = text(at(result, "session", "id"));
  EXPECT_EQ(session.ask("multiplayer_stop", {{"id", id}}), test_support::result_of(nullptr));
  EXPECT_EQ(text(at(session.ask("multiplayer_sessions"), "result", 0, "status")), "stopped");
  EXPECT_EQ(session.ask("multiplayer_cancel_join", {{"id", "inst"}}),
            test_support::result_of(nullptr));

  relay::Invite other = invite;
  other.version = "1.20.2";
  EXPECT_EQ(session.ask("multiplayer_join", {{"id", "inst"}, {"code", *other.encode()}}),
            test_support::error_of(multiplayer::version_mismatch("1.20.2", "1.20.1")));
}

}  // namespace
}  // namespace rpc
