// The AI analysis of a failure report through the built core's protocol: a
// real failing run of the fake game leaves the report, the AI provider is
// the scripted fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/assistant/failures/analysis/crash_analysis.h"
#include "core/assistant/failures/analysis/crash_prompt.h"
#include "core/base/strict_json.h"
#include "core/game/launch/launch_options.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/ai_fake.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
namespace analysis = assistant::failures::analysis;
using namespace std::chrono_literals;
using test_support::AiDelivery;
using test_support::at;
using test_support::text;

const std::string kAiHost = std::string(net::kAiService).substr(8);
const std::string kPlayerHost = "provider.example";
// A recognisable text handed to the core as its built-in key. The tests then search for it
// wherever it must not appear.
const std::string kBuiltinKey = "sk-builtinsecret0123456789";
const std::string kRequestId = "0b6e7c1a-3f4d-4e5a-9b8c-7d6e5f4a3b2c";
// Written in braces and capitals, unlike the id above; the core has to accept this form as well.
const std::string kOtherId = "{5A1F0C3E-2B4D-4C6E-8F7A-9B0C1D2E3F40}";

// The model's answer is JSON carried as text inside the provider's reply, so it is turned into a
// string here and wrapped by the fake afterwards.
std::string answer(const json::value& analysis) {
  return json::compact(analysis);
}

// `SetUp` produces a real failure report, and each test then asks for its analysis. `send` only
// writes a request and `response` waits for its answer, so a test can keep several requests open;
// `analyse` does both for the simple case.
class CrashAnalysis : public ::testing::Test {
 protected:
  // The order matters: instance and settings are on disk and the routes exist before the core
  // starts, and the game is run only once the core is up. At the end `report` and `token` describe
  // the failure that the tests analyse.
  void SetUp() override {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    state::Instance instance = test_support::lay_out_fake_game(data, "--gameDir ${game_directory}");
    // Texts of the instance and its mods that look like credentials.
    instance.name = "Pack password=hunter2";
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(instance);
      db.settings.model = "chosen-model";
    }));
    game::launch::Options options;
    options.java_path = fs::canonical("/usr/bin/java").string();
    options.garbage_collector = "default";
    test_support::write_file(data / "instance-options/inst.json",
                             game::launch::write_options(options));
    // The name looks like a credential so that the redaction of mod records can be checked. The
    // content is not an archive, and the mod is listed all the same.
    test_support::write_file(game_dir / "mods/sk-modfilesecret1234.jar", "not a jar");
    // These two hosts get plain answers because the core probes the network; the probe must find
    // something there for an analysis to go ahead.
    https.route("www.baidu.com", "/", {});
    https.route("www.google.com", "/", {});

    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt},
                  {"KESTROVE_TEST_AI_SERVICE_KEY", kBuiltinKey}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    // Takes the first line the core prints, which also shows that it is running, before any
    // request is sent.
    ASSERT_TRUE(core->read_line());

    // The script for the fake game: report a Java heap error, then exit with status 1. That error
    // is what the rule-based findings recognise later as a lack of memory.
    test_support::write_file(game_dir / "fake-game.txt",
                             "crash java.lang.OutOfMemoryError: Java heap space\nexit 1\n");
    send(1, "launch_instance", {{"id", "inst"}, {"request_id", "launch-1"}});
    // Collects everything up to the exit event. The failure event is expected among these frames,
    // so it is picked out of the list afterwards instead of being waited for separately.
    auto frames = core->frames_until([](const json::value& f) {
      return at(f, "type") == "event" && at(f, "event") == "game-exit";
    });
    for (const auto& frame : frames)
      if (at(frame, "event") == "game-failure") report = at(frame, "payload");
    // A null report, meaning that no failure event came, fails here as well and ends the set-up.
    ASSERT_EQ(at(report, "analysis_kind"), "basic");
    token = text(at(report, "token"));
    // Starting the game may already have caused requests. Clearing the log lets the tests count
    // from zero.
    https.clear_log();
  }

  void send(int id, std::string_view command, const json::value& arguments) {
    core->send(
        json::compact(json::value{{"id", id}, {"command", command}, {"arguments", arguments}}));
  }
  // The response to request `id`, with every frame before it kept.
  json::value response(int id) {
    // Events and answers to other requests may come first, so the wait is for this id alone.
    // Frames passed on the way go to `seen`, so a test should wait for its answers in the order in
    // which they arrive.
    auto frames = core->frames_until(
        [id](const json::value& f) { return at(f, "type") == "response" && at(f, "id") == id; });
    for (auto& frame : frames) seen.push_back(frame);
    // No frame at all gives null, which fails the caller's comparison instead of reading the back
    // of an empty list.
    if (frames.empty()) return nullptr;
    json::value last = frames.back();
    // Without `id` and `type`, what is left is just the result or the error, and can be compared
    // directly with `error(...)`.
    last.as_object().erase("id");
    last.as_object().erase("type");
    return last;
  }
  json::value analyse(int id, std::string request_id = kRequestId) {
    send(id, "game_error_ai", {{"token", token}, {"request_id", request_id}});
    return response(id);
  }
  // Polls for up to 500 times 10 ms, about five seconds, until the provider has received `count`
  // requests. It returns quietly when time runs out; the checks after it then show the problem.
  void wait_for_chat_requests(std::size_t count) {
    for (int i = 0; i < 500 && ai.chat_requests().size() < count; ++i)
      std::this_thread::sleep_for(10ms);
  }
  static json::value error(std::string_view sentence) { return {{"error", sentence}}; }

  // The order of the members from here on is needed: each path and fake is built from one above
  // it. The core process comes after the fakes, so it is destroyed while they and the directory
  // still exist.
  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path game_dir = data / "instances/inst";
  test_support::HttpsFake https{{kAiHost, kPlayerHost, "www.baidu.com", "www.google.com"}};
  test_support::AiFake ai{https, kAiHost};
  test_support::TestEndpoints endpoints{https};
  std::unique_ptr<test_support::CoreProcess> core;
  json::value report;
  std::string token;
  std::vector<json::value> seen;
};

TEST_F(CrashAnalysis, TheAnswerReplacesTheRuleBasedExplanation) {
  const std::string long_cause(1000, 'c');
  // Each list holds more than is kept. Of the causes, the long one is cut to 400 characters, the
  // number 7 is dropped, 二 and 三 follow, and the rest falls away. Of six suggestions the first
  // four remain.
  ai.reply_content(answer({{"summary", "  内存不足导致崩溃  "},
                           {"causes", {long_cause, 7, "二", "三", "四", "五"}},
                           {"suggestions", {"a", "b", "c", "d", "e", "f"}}}));
  json::value result = at(analyse(2), "result");
  EXPECT_EQ(at(result, "analysis_kind"), "ai");
  EXPECT_EQ(at(result, "summary"), "  内存不足导致崩溃  ");
  json::value expected_findings =
      json::array{{{"detail", std::string(400, 'c')}, {"evidence", ""}, {"title", "可能原因"}},
                  {{"detail", "二"}, {"evidence", ""}, {"title", "可能原因"}},
                  {{"detail", "三"}, {"evidence", ""}, {"title", "可能原因"}}};
  EXPECT_EQ(at(result, "findings"), expected_findings);
  EXPECT_EQ(at(result, "suggestions"), (json::array{"a", "b", "c", "d"}));
  // The analysis may replace only the explanation; what identifies the failure, and its logs, must
  // come through unchanged.
  for (std::string_view kept : {"token", "instance_id", "code", "started_at", "title", "logs"})
    EXPECT_EQ(at(result, kept), at(report, kept)) << kept;

  // What went out: the built-in key to the built-in host, the fixed body.
  const auto requests = https.requests();
  // Exactly one chat request, so the loop below has something to check and `at(0)` is the request
  // meant.
  ASSERT_EQ(https.count(kAiHost, "/v1/chat/completions", "POST"), 1u);
  for (const auto& request : requests)
    if (request.path == "/v1/chat/completions")
      EXPECT_EQ(request.authorization, "Bearer " + kBuiltinKey);
  const json::value body = ai.chat_requests().at(0);
  EXPECT_EQ(at(body, "model"), "chosen-model");
  EXPECT_EQ(at(body, "max_completion_tokens"), 1800);
  EXPECT_EQ(at(body, "reasoning_effort"), "high");
  EXPECT_EQ(at(body, "response_format"), (json::value{{"type", "json_object"}}));
  // The five members are the four checked above and `messages`. Anything else added to the request
  // changes this number.
  EXPECT_EQ(body.as_object().size(), 5u);  // no tools
  EXPECT_EQ(at(body, "messages", 0),
            (json::value{{"content", std::string(analysis::kCrashPrompt)}, {"role", "system"}}));
  EXPECT_EQ(at(body, "messages", 1, "role"), "user");
  // The user message is itself a JSON document in text form, so it is parsed before its parts are
  // compared.
  const std::string sent = text(at(body, "messages", 1, "content"));
  const json::value context = test_support::parse_json(sent);
  std::vector<std::string> keys;
  for (const auto& member : context.as_object()) keys.emplace_back(member.key());
  std::ranges::sort(keys);
  // The complete list of what is sent about a failure. A new member has to be added here too,
  // which makes any widening of it a deliberate step.
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "installed_mods", "instance",
                                            "inventory_captured_at", "inventory_note",
                                            "local_findings", "logs", "memory", "started_at"}));
  EXPECT_EQ(json::compact(context), sent);  // compact, ascending keys
  EXPECT_EQ(at(context, "exit_code"), 1);
  EXPECT_EQ(at(context, "logs"), at(report, "logs"));
  EXPECT_EQ(at(context, "local_findings", 0, "title"), "游戏内存不足");
  EXPECT_EQ(at(context, "inventory_note"), json::value(std::string(analysis::kInventoryNote)));
  // Instance facts and mod records are redacted before they leave.
  EXPECT_EQ(at(context, "instance", "name"), "Pack [REDACTED_CREDENTIAL]");
  EXPECT_EQ(at(context, "instance", "id"), "inst");
  // The redaction takes the name and leaves the extension.
  EXPECT_EQ(at(context, "installed_mods", 0, "file"), "[REDACTED_CREDENTIAL].jar");
  EXPECT_EQ(sent.find("hunter2"), std::string::npos);

  // A second analysis does not feed the AI's own causes back.
  ai.reply_content(answer({{"summary", "再次"}}));
  json::value again = at(analyse(3), "result");
  // An answer without causes and suggestions empties both lists; the ones from the first analysis
  // aren't kept.
  EXPECT_EQ(at(again, "findings"), json::array());
  EXPECT_EQ(at(again, "suggestions"), json::array());
  const json::value second =
      test_support::parse_json(text(at(ai.chat_requests().at(1), "messages", 1, "content")));
  // By now the report holds three findings written by the AI. They are left out of the request, so
  // an analysis isn't built on an earlier one.
  EXPECT_EQ(at(second, "local_findings"), json::array());

  // The report the page fetches is the analysed one.
  send(4, "game_error_pending", json::object());
  EXPECT_EQ(at(response(4), "result", "summary"), "再次");
  // The built-in key is in no answer, event or file of the core.
  for (const auto& frame : seen)
    EXPECT_EQ(json::compact(frame).find(kBuiltinKey), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_regular_file() && entry.path().extension() != ".jar")
      EXPECT_EQ(test_support::read_file(entry.path()).find(kBuiltinKey), std::string::npos)
          << entry.path();
}

// The rows that are refused come first, and must stay there. An accepted answer turns the report
// into an AI one, whose findings are no longer sent, and the check after each refusal depends on
// them.
TEST_F(CrashAnalysis, AnUnusableAnswerLeavesTheReportAsItWas) {
  const std::string fits = answer({{"summary", std::string(1500, 's')}});
  const std::string content_of_limit = [&] {
    // A reply of exactly 131,072 bytes: the content body padded with blanks.
    std::string body = test_support::AiFake::content_body(answer({{"summary", "ok"}}));
    // Blanks after the closing brace are still valid JSON, so the size alone decides: at exactly
    // the limit the reply is read as usual, and with the one blank added in the table it is too
    // large.
    return body + std::string(analysis::kMaxReplyBytes - body.size(), ' ');
  }();
  struct Case {
    std::string body;
    AiDelivery delivery;
    std::string expected;  // the error sentence, or the summary given back
    bool accepted = false;
  };
  // The limits are tested from both sides: a summary of 1500 characters is kept and one of 1501 is
  // refused. A summary of blanks only, or an answer that is JSON but not an object, is unusable.
  const std::vector<Case> cases = {
      {test_support::AiFake::error_body("slow down", "rate_limit"),
       {.status = 429},
       net::http(429, analysis::kStatusContext)},
      {"not json", {}, std::string(analysis::kReplyNotJson)},
      {test_support::AiFake::refusal_body("no"), {}, std::string(analysis::kNoText)},
      {R"({"choices":[]})", {}, std::string(analysis::kNoText)},
      {test_support::AiFake::content_body("plain words"),
       {},
       std::string(analysis::kAnswerNotJson)},
      {test_support::AiFake::content_body(answer({{"summary", " \t\n"}})),
       {},
       std::string(analysis::kSummaryUnusable)},
      {test_support::AiFake::content_body("[1]"), {}, std::string(analysis::kSummaryUnusable)},
      {test_support::AiFake::content_body(answer({{"summary", std::string(1501, 's')}})),
       {},
       std::string(analysis::kSummaryUnusable)},
      {content_of_limit + " ", {}, std::string(analysis::kTooLarge)},
      {test_support::AiFake::content_body(fits), {.cut_after = 40}, std::string(analysis::kBroken)},
      // What the report keeps is redacted like every other report text.
      {test_support::AiFake::content_body(answer({{"summary", "key sk-abcdefghijklmnop"}})),
       {},
       "key [REDACTED_CREDENTIAL]",
       true},
      {test_support::AiFake::content_body(fits), {}, std::string(1500, 's'), true},
      {content_of_limit, {}, "ok", true},
  };
  int id = 10;
  for (const Case& c : cases) {
    ai.reply_raw(c.body, c.delivery);
    // The id is raised before each use, so every answer belongs to its own request. The request id
    // stays the same from row to row, which works because the previous analysis has ended.
    json::value outcome = analyse(++id);
    if (c.accepted)
      EXPECT_EQ(at(outcome, "result", "summary"), json::value(c.expected)) << c.body.substr(0, 60);
    else
      EXPECT_EQ(outcome, error(c.expected)) << c.body.substr(0, 60);
    if (!c.accepted) {
      // Still the rule-based report: the next request still sends its findings.
      EXPECT_EQ(at(test_support::parse_json(
                       text(at(ai.chat_requests().back(), "messages", 1, "content"))),
                   "local_findings", 0, "title"),
                "游戏内存不足");
    }
  }
}

TEST_F(CrashAnalysis, RequestsAreCheckedBeforeAnythingIsAsked) {
  // A malformed request id is refused first, although the token is valid. Below it is the other
  // way round: a valid id with an unknown token.
  EXPECT_EQ(analyse(2, "not-a-uuid"), error(analysis::kRequestInvalid));
  EXPECT_EQ(https.requests().size(), 0u);  // not even the network probe
  send(3, "game_error_ai", {{"token", "gone"}, {"request_id", kRequestId}});
  EXPECT_EQ(response(3), error(analysis::kReportExpired));
  EXPECT_EQ(ai.chat_requests().size(), 0u);
}

// The provider's answer is held back for 2.5 seconds, which leaves time to send the same id again
// and then to cancel while the first request is still open.
TEST_F(CrashAnalysis, ARunningRequestIsCancelledAndItsIdIsRefusedUntilItEnds) {
  ai.reply_content(answer({{"summary", "late"}}), {.head_delay = 2500ms});
  send(2, "game_error_ai", {{"token", token}, {"request_id", kRequestId}});
  // Waits until the provider has the request, so that the next two steps meet an analysis that is
  // really running.
  wait_for_chat_requests(1);
  // The same id again while the first runs.
  EXPECT_EQ(analyse(3), error(analysis::kAlreadyRunning));
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The analysis is cancelled by the request id the caller chose, not by the number of the
  // protocol message.
  send(4, "cancel_job", {{"id", kRequestId}});
  EXPECT_EQ(response(2), error(analysis::kCancelled));
  // Well below the 2.5 seconds of the held-back answer, so the cancellation can't have waited for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 600ms);
  // The id is free again, and the report was left basic.
  ai.reply_content(answer({{"summary", "now"}}));
  json::value result = at(analyse(5), "result");
  EXPECT_EQ(at(result, "summary"), "now");
  EXPECT_EQ(
      at(test_support::parse_json(text(at(ai.chat_requests().back(), "messages", 1, "content"))),
         "local_findings", 0, "title"),
      "游戏内存不足");
}

// The first request gets the slow answer and the second the quick one, so the order of ending is
// the reverse of the order of starting.
TEST_F(CrashAnalysis, TwoIdsForOneReportRunSideBySideAndTheLastToEndWins) {
  ai.reply_content(answer({{"summary", "slow"}}), {.head_delay = 800ms});
  ai.reply_content(answer({{"summary", "quick"}}));
  send(2, "game_error_ai", {{"token", token}, {"request_id", kRequestId}});
  // Without this wait the second request could reach the provider first and take the slow answer.
  wait_for_chat_requests(1);
  EXPECT_EQ(at(analyse(3, kOtherId), "result", "summary"), "quick");
  EXPECT_EQ(at(response(2), "result", "summary"), "slow");
  send(4, "game_error_pending", json::object());
  // `slow` ended last and is what remains, although `quick` was started later. It is the end of a
  // request that counts, not its start.
  EXPECT_EQ(at(response(4), "result", "summary"), "slow");
}

TEST_F(CrashAnalysis, APlayersProviderGetsThePlayersKeyAndNeverTheBuiltInOne) {
  // A second scripted provider on the same HTTPS fake, under its own host, so that each host keeps
  // its own list of the keys it was sent.
  test_support::AiFake player{https, kPlayerHost};
  player.reply_content(answer({{"summary", "mine"}}));
  send(2, "snapshot", json::object());
  // The current settings are fetched and sent back with one member changed, since the save command
  // takes the settings object as a whole.
  json::value chosen = at(response(2), "result", "settings");
  // Only the host name, without a scheme; the request still reaches the player's provider over
  // HTTPS.
  chosen.as_object()["provider_url"] = kPlayerHost;
  send(3, "save_settings", {{"settings", chosen}, {"key", "player-key"}});
  ASSERT_EQ(response(3), (json::value{{"result", nullptr}}));
  EXPECT_EQ(at(analyse(4), "result", "summary"), "mine");
  EXPECT_EQ(player.authorizations(), (std::vector<std::string>{"Bearer player-key"}));
  // An empty list means that the built-in service wasn't asked at all, not merely that it was sent
  // another key.
  EXPECT_TRUE(ai.authorizations().empty());
}

}  // namespace
}  // namespace rpc
