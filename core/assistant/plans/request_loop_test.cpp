// The request loop against the AI fake: the answer forms, the limits, the
// instance words, the tool cycles as the provider sees them, and the plan table.

#include "core/assistant/plans/request_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/assistant/plans/tool_calls.h"
#include "core/base/json.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"
#include "tests/support/assistant_stand.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"

namespace assistant::plans {
namespace {

using test_support::AssistantStand;
using test_support::run_task;

// Sends no history. The default id can serve several requests in one test because each gives it
// back when it ends.
Result<state::Plan> ask(AssistantStand& stand, std::string prompt, std::string id = "req-1") {
  return run_task(ask_assistant(*stand.state, std::move(prompt), std::move(id), std::nullopt));
}

json::value launch(std::string id) {
  return json::object{{"kind", "launch"}, {"instance_id", std::move(id)}};
}

// Both have version 1.20.1 on purpose, so that the version in a request does not single out either
// of them.
std::vector<state::Instance> two_instances(const std::filesystem::path& dir) {
  return {test_support::stand_instance(dir, "alpha-1", "Alpha Pack", "1.20.1"),
          test_support::stand_instance(dir, "beta-2", "Beta", "1.20.1")};
}

TEST(RequestLoop, OfflineComesBeforeThePromptAndTheLengthCountsUntrimmedText) {
  AssistantStand offline({}, true);
  // The blank prompt would be refused as well; the offline sentence shows which check comes first.
  EXPECT_EQ(ask(offline, "   ").error(), "当前离线。只可启动或管理已有实例；连接网络后重试。");

  AssistantStand stand;
  const std::string long_text(3999, 'a');
  // 3,999 letters and two spaces make 4,001 characters. Counted after trimming, the prompt would
  // pass.
  EXPECT_EQ(ask(stand, long_text + "  ").error(), kPromptLength);
  EXPECT_EQ(ask(stand, " \n ").error(), kPromptLength);
  stand.ai.reply_content(AssistantStand::answer("好的", {}));
  EXPECT_TRUE(ask(stand, long_text));
  // One request in all: the two refused prompts did not reach the provider.
  EXPECT_TRUE(stand.ai.chat_requests().size() == 1);
}

TEST(RequestLoop, AnswerFormsAndTheirSentences) {
  const std::string plan = AssistantStand::answer("云", {json::object{{"kind", "open_cloud"}}});
  // An empty `error` means the answer has to be accepted. The rows without a message show the
  // order of the checks: a supported action gets as far as the sentence about the message, while
  // delete_world is reported first. An unknown field such as "reason" refuses the action, and a
  // message that is a number counts as none.
  struct Case {
    std::string content;
    std::optional<std::string_view> error;
  } cases[] = {
      {"```json\n" + plan + "\n```", std::nullopt},
      {"```\n" + plan + "\n```", std::nullopt},
      {"  " + plan + "  ", std::nullopt},
      {"not json", "AI 返回的计划格式不正确，未执行任何操作。请换一种说法重试。"},
      {R"({"message":"m","actions":[{"kind":"open_cloud","reason":"x"}]})", kPlanFieldsWrong},
      {R"({"message":"m","actions":{}})", kPlanFieldsWrong},
      {R"({"message":"m"})", kPlanFieldsWrong},
      {R"({"actions":[{"kind":"open_cloud"}]})", "AI 计划缺少说明"},
      {R"({"actions":[{"kind":"delete_world"}]})",
       "AI 请求了不支持的动作：delete_world。未执行任何操作。"},
      {R"({"message":7,"actions":[]})", "AI 计划缺少说明"},
  };
  for (const Case& c : cases) {
    // A new stand for each row, so the plan table and the history start empty and the checks after
    // a failure mean something.
    AssistantStand stand;
    stand.ai.reply_content(c.content);
    auto answered = ask(stand, "帮我");
    if (c.error) {
      ASSERT_FALSE(answered) << c.content;
      EXPECT_EQ(answered.error(), *c.error) << c.content;
      // A refused answer leaves no trace: no plan to confirm and no turn that a later request
      // would carry along.
      EXPECT_TRUE((*stand.state->plans.lock())->empty());
      EXPECT_TRUE((*stand.state->chat_history.lock())->empty());
    } else {
      ASSERT_TRUE(answered) << c.content << ": " << answered.error();
      EXPECT_EQ(answered->actions.size(), 1u);
    }
  }

  // An action as the array of its values; a long message keeps 180 characters.
  AssistantStand stand;
  std::string long_message;
  for (int i = 0; i < 200; ++i) long_message += "字";
  json::array as_values;
  // The list holds one action that is itself an array, and its single value stands for "kind".
  as_values.push_back(json::array{"open_cloud"});
  stand.ai.reply_content(AssistantStand::answer(long_message, as_values));
  auto answered = ask(stand, "云存档");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->actions.at(0).kind, "open_cloud");
  // The character takes three bytes in UTF-8, so 180 of the 200 are kept as 540 bytes.
  EXPECT_EQ(answered->message.size(), 180u * 3);
  // The length of a UUID in its text form, with four hyphens.
  EXPECT_EQ(answered->id.size(), 36u);
  EXPECT_EQ(answered->request, "云存档");
  EXPECT_EQ(answered->workspace, stand.state->data_dir().string());
  // True when the setting in the database allows it and the actions may run unasked, so this also
  // depends on the settings the stand starts with.
  EXPECT_TRUE(answered->auto_execute);
  EXPECT_TRUE((*stand.state->plans.lock())->contains(answered->id));
}

TEST(RequestLoop, AnEmptyPlanIsAnsweredAndRememberedButNotStored) {
  AssistantStand stand;
  stand.ai.reply_content(AssistantStand::answer("你好", {}));
  auto answered = ask(stand, "你好吗");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->actions.empty());
  // With no actions there is nothing to run, so the flag stays off although the same stand
  // settings turned it on for open_cloud above.
  EXPECT_FALSE(answered->auto_execute);
  EXPECT_TRUE((*stand.state->plans.lock())->empty());
  // Copies the turns out while the temporary lock lives; it is released at the end of this
  // statement.
  const auto turns = **stand.state->chat_history.lock();
  // One exchange is two turns: the player's request, then the message of the plan.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].content, "你好吗");
  EXPECT_EQ(turns[1].content, "你好");
}

TEST(RequestLoop, InstancesStayOnlyWhenTheRequestNamesThem) {
  test_support::TempDir games;
  // `instance_id` is what the model answers and `expected` what the plan keeps. For "gone" the
  // request does name Beta, but the id belongs to no instance, and the loop does not guess a
  // replacement from the request.
  struct Case {
    std::string request;
    std::string instance_id;
    std::string expected;
  } cases[] = {
      {"启动游戏", "alpha-1", "selected"},
      {"启动 alpha pack", "alpha-1", "alpha-1"},
      {"启动 alpha-1", "alpha-1", "alpha-1"},
      {"启动 1.20.1", "alpha-1", "selected"},  // two instances share the version
      {"启动 beta", "gone", "selected"},
      {"启动 beta", "new", "new"},
  };
  for (const Case& c : cases) {
    AssistantStand stand(two_instances(games.path()));
    json::array actions;
    // An install goes ahead of the launch of "new", so the launch refers to an instance that the
    // same plan creates. The launch is the last action in each row, which is why back() is
    // checked.
    if (c.instance_id == "new")
      actions.push_back(json::object{{"kind", "install"}, {"name", "N"}, {"version", "1.21"}});
    actions.push_back(launch(c.instance_id));
    stand.ai.reply_content(AssistantStand::answer("m", actions));
    auto answered = ask(stand, c.request);
    ASSERT_TRUE(answered) << c.request << ": " << answered.error();
    EXPECT_EQ(answered->actions.back().instance_id, c.expected) << c.request;
    // needs_instance is worked out from the actions after their ids were settled, so it follows
    // "selected" exactly.
    EXPECT_EQ(answered->needs_instance, c.expected == "selected") << c.request;
  }
  // Without an instance id the action waits for the player's choice.
  AssistantStand stand(two_instances(games.path()));
  stand.ai.reply_content(AssistantStand::answer("m", {json::object{{"kind", "open_folder"}}}));
  auto answered = ask(stand, "打开文件夹");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->actions[0].instance_id, "selected");
}

TEST(RequestLoop, ToolCyclesAreBoundedAndSentBackAsTheProviderGaveThem) {
  const std::vector<test_support::AiToolCall> five(
      5, {"c", "search_modrinth", R"({"query":"sodium"})"});
  {
    AssistantStand stand;
    // Four cycles are the most that may call tools. The names are unknown, so the outputs are
    // errors, which shows that failing tools do not end the request.
    for (int i = 0; i < 4; ++i)
      stand.ai.reply_tool_calls({{"c1", "unknown_tool", "{}"}, {"c2", "other_tool", "{}"}});
    stand.ai.reply_content(AssistantStand::answer("m", {}));
    auto answered = ask(stand, "查一下");
    ASSERT_TRUE(answered) << answered.error();
    const auto requests = stand.ai.chat_requests();
    // Four exchanges with tool calls and a fifth with the answer.
    ASSERT_EQ(requests.size(), 5u);
    const json::array& first = requests[0].at("messages").as_array();
    const json::array& second = requests[1].at("messages").as_array();
    // One cycle adds three messages: the model's reply and an output for each of its two calls.
    ASSERT_EQ(second.size(), first.size() + 3);
    // Builds the provider's body again to compare the message as a whole: it has to go back with
    // its tool calls as they came, not rewritten by the loop.
    const json::value returned = test_support::parse_json(test_support::AiFake::tool_calls_body(
        {{"c1", "unknown_tool", "{}"}, {"c2", "other_tool", "{}"}}));
    EXPECT_EQ(second[first.size()], test_support::at(returned, "choices", 0, "message"));
    EXPECT_EQ(second[first.size() + 1].at("tool_call_id"), "c1");
    EXPECT_EQ(second[first.size() + 2].at("tool_call_id"), "c2");
    EXPECT_EQ(second[first.size() + 2].at("role"), "tool");
    EXPECT_EQ(requests[1].at("tools"), tool_list());
    EXPECT_EQ(requests[1].at("reasoning_effort"), "high");
    EXPECT_EQ(requests[1].at("max_completion_tokens"), 8000);
    EXPECT_EQ(requests[1].at("tool_choice"), "auto");
    EXPECT_EQ(requests[1].at("response_format").at("type"), "json_object");
    // Compares each key with the next, so the body's keys have to be in strictly ascending order.
    // The loop stops one short of the end, where there is no next key.
    for (auto it = requests[1].as_object().begin(); std::next(it) != requests[1].as_object().end();
         ++it)
      EXPECT_LT(it->key(), std::next(it)->key());
  }
  {
    AssistantStand stand;
    // The fifth reply arrives in the last cycle and still asks for a tool, so it is refused
    // instead of being served.
    for (int i = 0; i < 5; ++i) stand.ai.reply_tool_calls({{"c", "unknown_tool", "{}"}});
    EXPECT_EQ(ask(stand, "查一下").error(), kTooManyReads);
  }
  {
    AssistantStand stand;
    // One call over kMaxToolCalls. The single request counted below shows that the loop gave up at
    // once and sent no outputs back.
    std::vector<test_support::AiToolCall> six(6, {"c", "unknown_tool", "{}"});
    stand.ai.reply_tool_calls(six);
    EXPECT_EQ(ask(stand, "查一下").error(), kTooManyReads);
    EXPECT_EQ(stand.ai.chat_requests().size(), 1u);
  }
}

TEST(RequestLoop, TheReplyMayHoldOneMebibyteAndNoMore) {
  for (std::size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1}) {
    AssistantStand stand;
    std::string body = test_support::AiFake::content_body(AssistantStand::answer("m", {}));
    // Spaces after the JSON change its size but not its meaning, so the two bodies differ in
    // nothing but the one byte over the limit.
    body.resize(size, ' ');
    stand.ai.reply_raw(body);
    auto answered = ask(stand, "大回复");
    if (size == kMaxAnswerBytes)
      EXPECT_TRUE(answered) << answered.error();
    else
      EXPECT_EQ(answered.error(), kAnswerTooLarge);
  }
  AssistantStand stand;
  stand.ai.reply_error(500, "boom");
  // Finding the text at position 0 checks the start of the sentence; the rest depends on the
  // status.
  EXPECT_EQ(ask(stand, "出错").error().rfind("AI 请求：", 0), 0u);
  stand.ai.reply_raw("not json");
  EXPECT_EQ(ask(stand, "出错").error(), "AI 返回了无效响应。");
  stand.ai.reply_raw(R"({"choices":[]})");
  EXPECT_EQ(ask(stand, "出错").error(), "AI 没有返回消息，请检查接口兼容性。");
  // The reply has a message object but no content text, so it passes the exchange and fails where
  // the plan is read.
  stand.ai.reply_refusal("不");
  EXPECT_EQ(ask(stand, "出错").error(), "AI 没有提供计划。");
}

TEST(RequestLoop, ACancelEndsASlowRequestAndARunningIdIsNotTakenTwice) {
  AssistantStand stand;
  // Held back for 20 seconds, far longer than the test allows, so a quick end can come from
  // nothing but the cancel.
  stand.ai.reply_content(AssistantStand::answer("m", {}), {.head_delay = std::chrono::seconds(20)});
  // Takes the id in the same table that ask_assistant uses and keeps it until the test ends.
  auto held = jobs::CancelScope::claim(*stand.state, "busy", "taken", "broken");
  ASSERT_TRUE(held);
  // Refused before the provider is asked, so the slow answer queued above is still there for the
  // next request.
  EXPECT_EQ(ask(stand, "你好", "busy").error(), kRequestTaken);

  std::thread canceller([&] {
    // Gives the request time to claim its id; a cancel sent earlier could find no flag to set.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    jobs::cancel(*stand.state, "slow");
  });
  const auto started = std::chrono::steady_clock::now();
  auto answered = ask(stand, "你好", "slow");
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(answered.error(), kAskCancelled);
  EXPECT_LT(took, std::chrono::seconds(3));
  // The id is free again after a cancelled request, so it could be used for another one.
  EXPECT_FALSE((*stand.state->cancel_flags.lock())->contains("slow"));
}

TEST(RequestLoop, TwoRequestsAtOnceKeepTheirOwnConversations) {
  AssistantStand stand;
  // Both answers are delayed so that the two requests overlap, each waiting while the other's
  // conversation is also alive.
  for (int i = 0; i < 2; ++i)
    stand.ai.reply_content(AssistantStand::answer("m", {}),
                           {.head_delay = std::chrono::milliseconds(300)});
  // Prompt and history of one request share their ending, "aaa" or "bbb", so a single search finds
  // either of them in the wrong conversation. The ids differ because a running id would be
  // refused.
  auto asking = [&](std::string prompt, std::string earlier, std::string id) {
    std::vector<state::ChatTurn> history{{.role = "user", .content = std::move(earlier)},
                                         {.role = "assistant", .content = "好的"}};
    return run_task(
        ask_assistant(*stand.state, std::move(prompt), std::move(id), std::move(history)));
  };
  // `second` is written by the other thread and read after join(), so it needs no lock.
  Result<state::Plan> first, second;
  std::thread other([&] { second = asking("问题 Qbbb", "对话 Hbbb", "req-2"); });
  first = asking("问题 Qaaa", "对话 Haaa", "req-1");
  other.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();

  const auto requests = stand.ai.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const json::value& request : requests) {
    const std::string text = json::compact(request);
    // The provider may see the two in either order, so each body is recognised by its prompt and
    // not by its place.
    const bool is_first = text.find("Qaaa") != std::string::npos;
    EXPECT_NE(text.find(is_first ? "Haaa" : "Hbbb"), std::string::npos) << text;
    EXPECT_EQ(text.find(is_first ? "bbb" : "aaa"), std::string::npos) << text;
  }
}

TEST(RequestLoop, AFullTableGivesUpItsOldestPlansOnly) {
  std::unordered_map<std::string, state::Plan> table;
  const std::uint64_t now = 100'000;
  state::Plan old;
  old.actions = {state::Action{.kind = "open_cloud"}};
  for (int i = 0; i < 10; ++i) {
    old.id = "p" + std::to_string(i);
    // p0 is the oldest at 100 seconds and p9 the youngest at 91, all well within their lifetime.
    old.created_at = now - 100 + i;
    table[old.id] = old;
  }
  old.id = "expired";
  // Exactly 600 seconds old, which already counts as expired.
  old.created_at = now - 600;
  table[old.id] = old;
  old.id = "future";
  // Later than `now`: the unsigned age wraps to a huge number, so this plan goes out with the
  // expired one.
  old.created_at = now + 5;
  table[old.id] = old;
  state::Plan fresh = old;
  fresh.id = "fresh";
  fresh.created_at = now;
  store_plan(table, fresh, now);
  // Of twelve plans two are expired, which leaves ten. That is still full, so p0 goes as the
  // oldest, and the new plan brings nine back to ten.
  EXPECT_EQ(table.size(), 10u);
  EXPECT_TRUE(table.contains("fresh"));
  EXPECT_FALSE(table.contains("p0"));
  EXPECT_TRUE(table.contains("p1"));
  EXPECT_FALSE(table.contains("expired"));
  EXPECT_FALSE(table.contains("future"));
}

}  // namespace
}  // namespace assistant::plans
