// The assistant's plan commands through the built core's protocol: a request
// answered with a plan by the scripted AI fake, the plan bound to an
// instance, run and discarded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/ai_fake.h"
#include "tests/support/core_process.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;

const std::string kAiHost = std::string(net::kAiService).substr(8);

class AssistantPlanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    fs::create_directories(data / "instances/inst");
    // The instance is stored before the core starts, so "inst" is already known to the first
    // command a test sends.
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(
          {.id = "inst", .name = "Main", .game_dir = (data / "instances/inst").string()});
    }));
    https.route("www.baidu.com", "/", {});
    https.route("www.google.com", "/", {});
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt},
                  {"KESTROVE_TEST_AI_SERVICE_KEY", "sk-plan-test-credential-0123"}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    // The core's first line is read before a command is sent; a core that fails to start ends the
    // test here and not in a later comparison.
    ASSERT_TRUE(core->read_line());
  }

  // Sends one command and reads frames until the response with the same id, so events that arrive
  // in between are passed over but kept in `seen`. The answer comes back without `id` and `type`,
  // which lets a test compare it with a bare result or error object. Without frames it is null.
  json::value call(int id, std::string_view command, const json::value& arguments) {
    core->send(
        json::compact(json::value{{"id", id}, {"command", command}, {"arguments", arguments}}));
    auto frames = core->frames_until(
        [id](const json::value& f) { return at(f, "type") == "response" && at(f, "id") == id; });
    for (auto& frame : frames) seen.push_back(frame);
    if (frames.empty()) return nullptr;
    // A copy is stripped, so the frames kept in `seen` still have their id and type.
    json::value last = frames.back();
    last.as_object().erase("id");
    last.as_object().erase("type");
    return last;
  }
  // Members of `extra` are set last and so replace a default of the same name. The request id
  // follows the command id: ask(3) sends "req-3".
  json::value ask(int id, const json::value& extra = json::object{}) {
    json::object arguments = {{"prompt", "写个笔记"}, {"request_id", "req-" + std::to_string(id)}};
    for (const auto& member : extra.as_object()) arguments[member.key()] = member.value();
    return call(id, "ask_assistant", arguments);
  }
  // The text the scripted model replies with. An empty list still makes a valid answer: a plan
  // with no actions and a message.
  static std::string plan_answer(const json::array& actions) {
    return json::compact(json::value{{"actions", actions}, {"message", "好的"}});
  }

  // Order matters here: `data` is built from `home`, and the AI fake and the endpoints use
  // `https`. Members are destroyed in reverse, so the core goes before the fakes it talks to and
  // before its folder.
  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake https{{kAiHost, "www.baidu.com", "www.google.com"}};
  test_support::AiFake ai{https, kAiHost};
  test_support::TestEndpoints endpoints{https};
  std::unique_ptr<test_support::CoreProcess> core;
  std::vector<json::value> seen;
};

// A turn without content is refused before the AI is asked, while a null, empty or absent history
// is accepted.
TEST_F(AssistantPlanCommands, HistoryIsAListOfWholeTurns) {
  const json::value bad = ask(1, {{"history", json::array{{{"role", "user"}}}}});
  EXPECT_EQ(bad, (json::value{{"error", "Invalid or missing argument: history"}}));
  EXPECT_TRUE(ai.chat_requests().empty());

  for (const json::value& history :
       {json::value(nullptr), json::value(json::array{}),
        json::value(json::array{{{"content", "之前的问题"}, {"role", "user"}}})}) {
    ai.reply_content(plan_answer({}));
    json::object extra;
    extra["history"] = history;
    // Id 2 can serve all three rounds because a round ends with its own response.
    const json::value answered = ask(2, extra);
    ASSERT_TRUE(answered.as_object().contains("result")) << json::compact(answered);
  }
  ai.reply_content(plan_answer({}));
  ASSERT_TRUE(ask(3).as_object().contains("result"));
  const auto requests = ai.chat_requests();
  // Three rounds of the loop and the ask without history make four; the refused one never got
  // there. Index 2 is therefore the round that carried a turn.
  ASSERT_EQ(requests.size(), 4u);
  bool page_turn = false;
  for (const auto& message : requests[2].at("messages").as_array())
    page_turn |= json::text_member(message, "content") == "之前的问题";
  EXPECT_TRUE(page_turn);
}

// Follows two plans: one is bound to an instance and later discarded without being run, the other
// is run to its end.
TEST_F(AssistantPlanCommands, APlanIsBoundRunAndDiscarded) {
  json::array actions;
  actions.push_back(json::object{{"kind", "open_folder"}});
  actions.push_back(
      json::object{{"kind", "write_file"}, {"path", "notes/plan.txt"}, {"content", "written"}});
  ai.reply_content(plan_answer(actions));
  const json::value plan = at(ask(1), "result");
  // The folder action names no instance, so the plan is marked as needing one and the action holds
  // the placeholder "selected" until it is bound.
  EXPECT_EQ(at(plan, "needs_instance"), true);
  EXPECT_EQ(at(plan, "auto_execute"), false);
  EXPECT_EQ(at(plan, "actions", 0, "instance_id"), "selected");
  const std::string id = text(at(plan, "id"));

  // Neither this refusal nor the unknown instance below uses the plan up: the same id is bound
  // right after.
  EXPECT_EQ(call(2, "execute_plan", {{"id", id}, {"automatic", true}}),
            (json::value{{"error", "这项操作需要用户确认，不能自动执行"}}));
  EXPECT_EQ(call(3, "select_plan_instance", {{"id", id}, {"instance_id", "gone"}}),
            (json::value{{"error", "找不到这个实例，请刷新列表。"}}));
  const json::value bound =
      at(call(4, "select_plan_instance", {{"id", id}, {"instance_id", "inst"}}), "result");
  EXPECT_EQ(at(bound, "needs_instance"), false);
  EXPECT_EQ(at(bound, "actions", 0, "instance_id"), "inst");

  // Only the write runs: the folder opener is no part of this machine's test.
  json::array write_only;
  write_only.push_back(actions[1]);
  ai.reply_content(plan_answer(write_only));
  const std::string write_id = text(at(ask(5), "result", "id"));
  // The answer is the plan's own id, which also names the job. The write itself is finished once
  // the job-progress event with `done` arrives, so the file is read after that.
  EXPECT_EQ(call(6, "execute_plan", {{"id", write_id}}), (json::value{{"result", write_id}}));
  core->frames_until([&](const json::value& f) {
    return at(f, "type") == "event" && at(f, "event") == "job-progress" &&
           at(f, "payload", "id") == json::value(write_id) && at(f, "payload", "done") == true;
  });
  EXPECT_EQ(test_support::read_file(data / "notes/plan.txt"), "written");
  // A plan runs once; its id is spent afterwards.
  EXPECT_EQ(call(7, "execute_plan", {{"id", write_id}}),
            (json::value{{"error", "计划已执行、已取消或已过期，请重新提问。"}}));

  // This is the first plan again, bound but not run. Discarding it twice gives null both times,
  // and the binding that follows shows that it is really gone.
  EXPECT_EQ(call(8, "discard_plan", {{"id", id}}), (json::value{{"result", nullptr}}));
  EXPECT_EQ(call(9, "discard_plan", {{"id", id}}), (json::value{{"result", nullptr}}));
  EXPECT_EQ(call(10, "select_plan_instance", {{"id", id}, {"instance_id", "inst"}}),
            (json::value{{"error", "计划已过期，请重新生成"}}));
}

}  // namespace
}  // namespace rpc
