// The scripted AI fake and our requests against the provider's official
// client: the client reads every kind of reply the fake writes, and sends the
// analysis request and a tool cycle (our tool list, the model's call, our
// tool message) member by member as we wrote them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/assistant/failures/analysis/crash_analysis.h"
#include "core/assistant/failures/game_errors.h"
#include "core/assistant/plans/tool_calls.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/ai_fake.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::failures::analysis {
namespace {

using test_support::at;

const std::string kAiHost = std::string(net::kAiService).substr(8);

// Runs in two halves. First game_error_ai sends a real request to the fake, and that request is
// captured; then the official client replays it along with a tool cycle, and both its reading of
// the replies and the requests it sent are compared.
TEST(CrashAnalysisWire, TheOfficialClientReadsTheFakeAndWouldSendTheSameRequest) {
  // game_error_ai checks that it is online before anything else, so the two probe hosts need a
  // route as well as the AI host.
  test_support::HttpsFake https{{kAiHost, "www.baidu.com", "www.google.com"}};
  https.route("www.baidu.com", "/", {});
  https.route("www.google.com", "/", {});
  // Two fakes share one server and are told apart by host: this one records the launcher's
  // request, the one on localhost records the official client's.
  test_support::AiFake core_side{https, kAiHost};
  test_support::AiFake peer_side{https, "localhost"};
  test_support::TestEndpoints endpoints{https};
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "wire-test-credential", 1);

  // What the analysis sends.
  test_support::TempDir dir;
  auto state = state::AppState::create(dir.path());
  ASSERT_TRUE(state) << state.error();
  // Put straight into the pending table, without prepare, so the content is fixed and needs no
  // files on disk.
  Report report;
  report.token = "t1";
  // No such instance exists in the new state, so this request carries a null instance.
  report.instance_id = "gone";
  report.code = 1;
  report.analysis_kind = "basic";
  report.findings = {{"游戏内存不足", "detail", "java.lang.OutOfMemoryError"}};
  report.logs = {{"logs/latest.log", "java.lang.OutOfMemoryError: Java heap space", 5}};
  (**(*state)->failure_reports.lock())["t1"] = std::make_shared<const Report>(report);
  // The answer has to be queued before the call that consumes it. A summary alone is enough for
  // analysed to accept it.
  core_side.reply_content(R"({"summary":"内存不足"})");
  auto analysed =
      test_support::run_task(game_error_ai(**state, "t1", "0b6e7c1a-3f4d-4e5a-9b8c-7d6e5f4a3b2c"));
  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
  // Stands after the variable is cleared, because a failing ASSERT returns at once and would
  // otherwise leave the key set for later tests.
  ASSERT_TRUE(analysed) << analysed.error();
  const json::value core_request = core_side.chat_requests().at(0);

  // The client sends the same request, reads each reply kind and each error.
  peer_side.set_models({"gpt-5.6-sol", "other"});
  // Five chat replies are queued here, in the order the five chat calls below use them up: text,
  // tool call, refusal, a JSON error and a body that is not JSON.
  peer_side.reply_content(R"({"summary":"内存不足"})");
  peer_side.reply_tool_calls({{"call_1", "read_logs", R"({"id":"inst"})"}});
  peer_side.reply_refusal("不能回答");
  peer_side.reply_error(429, "slow down", "rate_limit_exceeded");
  peer_side.reply_raw("not json", {.status = 502});
  // A tool cycle as the assistant writes it: our tool list, the model's call
  // as the fake returned it, and our answer to it.
  const json::value returned = test_support::parse_json(
      test_support::AiFake::tool_calls_body({{"call_1", "list_files", "{}"}}));
  // The call is taken from a reply body the fake wrote, so decode_call and the tool message are
  // tried on the same form the provider side produces.
  const json::value& call = at(returned, "choices", 0, "message", "tool_calls", 0);
  const json::value tool_request = {
      {"messages",
       json::array{json::object{{"content", "看看数据目录"}, {"role", "user"}},
                   at(returned, "choices", 0, "message"),
                   assistant::plans::tool_message(assistant::plans::decode_call(call),
                                                  assistant::plans::success_output(R"({"a":1})"))}},
      {"model", "gpt-5.6-sol"},
      {"tools", assistant::plans::tool_list()}};
  // One model listing, then the captured analysis request, then the tool request four times: five
  // chat calls for the five queued replies.
  json::array calls = {json::object{{"kind", "models"}}};
  calls.push_back(json::object{{"kind", "chat"}, {"request", core_request}});
  for (int i = 0; i < 4; ++i)
    calls.push_back(json::object{{"kind", "chat"}, {"request", tool_request}});
  const std::string plan = json::compact(
      json::object{{"base_url", "https://localhost:" + std::to_string(https.port()) + "/v1"},
                   {"calls", std::move(calls)}});
  auto output = test_support::openai_peer(plan);
  ASSERT_TRUE(output);
  const json::value read = test_support::parse_json(*output);
  // One element for each call, in plan order. Content is null beside a tool call or a refusal, and
  // the 502 whose body is not JSON keeps its status but has neither message nor type.
  const json::value expected = json::array{
      json::object{{"ids", json::array{"gpt-5.6-sol", "other"}}},
      json::object{{"content", R"({"summary":"内存不足"})"},
                   {"finish_reason", "stop"},
                   {"refusal", nullptr},
                   {"tool_calls", json::array()},
                   {"total_tokens", 356}},
      json::object{{"content", nullptr},
                   {"finish_reason", "tool_calls"},
                   {"refusal", nullptr},
                   {"tool_calls", json::array{json::object{{"arguments", R"({"id":"inst"})"},
                                                           {"id", "call_1"},
                                                           {"name", "read_logs"},
                                                           {"type", "function"}}}},
                   {"total_tokens", 356}},
      json::object{{"content", nullptr},
                   {"finish_reason", "stop"},
                   {"refusal", "不能回答"},
                   {"tool_calls", json::array()},
                   {"total_tokens", 356}},
      json::object{{"error", json::object{{"message", "slow down"},
                                          {"status", 429},
                                          {"type", "rate_limit_exceeded"}}}},
      json::object{
          {"error", json::object{{"message", nullptr}, {"status", 502}, {"type", nullptr}}}}};
  EXPECT_EQ(read, expected) << *output;

  // Member by member, the client's requests are the ones it was given.
  const auto sent = peer_side.chat_requests();
  // Only chat calls are counted, so the model listing is not among them.
  ASSERT_EQ(sent.size(), 5u);
  ASSERT_TRUE(sent[0].is_object());
  // The equal member count matters as much as the loop below: the loop finds members lost or
  // altered, the count finds any that the client added.
  EXPECT_EQ(sent[0].as_object().size(), core_request.as_object().size());
  for (const auto& member : core_request.as_object())
    EXPECT_EQ(at(sent[0], member.key()), member.value()) << member.key();
  // Only the first of the four tool requests is compared, as all four were given the same value.
  for (const auto& member : tool_request.as_object())
    EXPECT_EQ(at(sent[1], member.key()), member.value()) << member.key();
  EXPECT_EQ(sent[1].as_object().size(), tool_request.as_object().size());
  EXPECT_EQ(peer_side.authorizations().back(), "Bearer peer-key");
}

}  // namespace
}  // namespace assistant::failures::analysis
