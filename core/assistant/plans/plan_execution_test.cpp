// Plan runs end to end: the checks before a run, the actions in order with
// their receipts and steps, cancelling, and the follow-up request.

#include "core/assistant/plans/plan_execution.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/assistant/plans/plan_validation.h"
#include "core/base/async_mutex.h"
#include "core/base/utf8.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"
#include "tests/support/assistant_stand.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

using state::Action;
using test_support::AssistantStand;

Action write(std::string path, std::string content = "hello") {
  return Action{.kind = "write_file", .path = std::move(path), .content = std::move(content)};
}
// run_code is a follow-up kind, so a plan with this action also sends a request to stand.ai unless
// it is cancelled. A plan of write() actions sends none.
Action shell(std::string code) {
  return Action{.kind = "run_code", .runtime = "shell", .code = std::move(code)};
}

// A plan goes straight into the shared table and is then run by id, as a page would do it, with
// app recording the events and stand.ai playing the provider.
class PlanExecution : public ::testing::Test {
 protected:
  PlanExecution() : app(std::make_shared<test_support::RecordingApp>(stand.state)) {}

  // Stores a plan that passes the checks of execute_plan as long as its actions do; age moves its
  // creation into the past. The result is a copy, so a test that alters it must put it back into
  // the table. Storing under the default id again replaces the earlier plan.
  state::Plan store(std::vector<Action> actions, std::uint64_t age = 0, std::string id = "plan-1") {
    state::Plan plan;
    plan.id = std::move(id);
    plan.message = "m";
    plan.actions = std::move(actions);
    plan.created_at = now_seconds() - age;
    plan.workspace = stand.state->data_dir().string();
    plan.request = "原来的请求";
    (**stand.state->plans.lock())[plan.id] = plan;
    return plan;
  }
  // The tests look at files and events right after this call, so they rely on run_task driving the
  // spawned run to its end and not just returning execute_plan's answer.
  Result<std::string> execute(std::string id = "plan-1", std::optional<bool> automatic = {}) {
    return test_support::run_task(execute_plan(*stand.state, app, std::move(id), automatic));
  }
  // The final progress event of the job.
  json::value last_progress() {
    // Stays null when no final event came, which is why some tests first assert that it is an
    // object.
    json::value last;
    for (const auto& [name, payload] : app->events())
      if (name == "job-progress" && payload.at("done").as_bool()) last = payload;
    return last;
  }
  std::filesystem::path data() { return stand.state->data_dir(); }

  AssistantStand stand;
  std::shared_ptr<test_support::RecordingApp> app;
};

TEST_F(PlanExecution, TheChecksBeforeARun) {
  // One second past the limit of 600. The refusal has already taken the plan out of the table, so
  // the second try finds nothing.
  store({write("a.txt")}, 601, "old");
  EXPECT_EQ(execute("old").error(), "计划已超过 10 分钟，请重新生成。");
  EXPECT_FALSE((*stand.state->plans.lock())->contains("old"));
  EXPECT_EQ(execute("old").error(), kPlanGone);

  // Exactly 600 seconds is still accepted, and a plan that ran cannot be run again.
  store({write("a.txt")}, 600, "edge");
  EXPECT_EQ(execute("edge"), "edge");
  EXPECT_EQ(execute("edge").error(), kPlanGone);

  // Unattended: refused and kept, then run once the player confirms.
  store({write("b.txt")});
  EXPECT_EQ(execute("plan-1", true).error(), kNeedsConfirmation);
  EXPECT_TRUE((*stand.state->plans.lock())->contains("plan-1"));
  EXPECT_EQ(execute("plan-1"), "plan-1");
  EXPECT_TRUE(std::filesystem::exists(data() / "b.txt"));
  // The automatic path looks the plan up first and has its own text for a missing one, different
  // from kPlanGone.
  EXPECT_EQ(execute("gone", true).error(), "计划已过期");

  state::Plan moved = store({write("c.txt")});
  moved.workspace += "x";
  (**stand.state->plans.lock())[moved.id] = moved;
  EXPECT_EQ(execute().error(), "应用目录已变更，请重新生成计划。");
  state::Plan waiting = store({write("c.txt")});
  waiting.needs_instance = true;
  (**stand.state->plans.lock())[waiting.id] = waiting;
  EXPECT_EQ(execute().error(), "请先选择要操作的实例");
  // A launch without an instance id is caught by the validation, before a job is registered.
  store({Action{.kind = "launch"}});
  EXPECT_EQ(execute().error(), "计划缺少实例 ID");
}

TEST_F(PlanExecution, AFailingActionStopsTheRunWithItsText) {
  // A directory at the target path makes the second action fail, between two that would succeed.
  std::filesystem::create_directories(data() / "folder");
  store({Action{.kind = "open_cloud"}, write("folder"), Action{.kind = "open_cloud"}});
  ASSERT_EQ(execute(), "plan-1");
  const json::value last = last_progress();
  // The failure goes into the error, while the label keeps the line of the action that worked. The
  // position is 3 of 3 although the third action did not start, because the final event reports
  // the full count.
  EXPECT_EQ(last.at("error"), "目标不是文件。");
  EXPECT_EQ(last.at("label"), "已打开云存档页面");
  EXPECT_EQ(last.at("current"), 3);
  int opened = 0;
  for (const auto& [name, payload] : app->events()) opened += name == "launcher-open";
  EXPECT_EQ(opened, 1);
  const auto steps = (**stand.state->job_steps.lock())["plan-1"];
  // These kinds have one step each, so the steps line up with the actions; the one after the
  // failure is left pending.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].status, "completed");
  EXPECT_EQ(steps[1].status, "failed");
  EXPECT_EQ(steps[2].status, "pending");
  // The run removes its cancel flag when it ends, also after a failure.
  EXPECT_FALSE((*stand.state->cancel_flags.lock())->contains("plan-1"));
}

TEST_F(PlanExecution, AFailedCodeRunIsFollowedUpWithItsReceipts) {
  json::array next;
  next.push_back(json::object{{"kind", "open_cloud"}});
  stand.ai.reply_content(AssistantStand::answer("再看看", next));
  state::Plan plan = store({Action{.kind = "open_cloud"}, shell("echo broken; exit 3")});
  // One follow-up already lies behind this plan, so the next has continuation 2, the value at
  // which automatic execution is switched off.
  plan.continuation = 1;
  (**stand.state->plans.lock())[plan.id] = plan;
  ASSERT_EQ(execute(), "plan-1");
  ASSERT_TRUE(app->wait_for("assistant-followup"));
  json::value followup;
  for (const auto& [name, payload] : app->events())
    if (name == "assistant-followup") followup = payload;
  EXPECT_EQ(followup.at("continuation"), 2);
  EXPECT_EQ(followup.at("auto_execute"), false);
  EXPECT_EQ(followup.at("request"), "原来的请求");
  const std::string id(followup.at("id").as_string());
  // The stored plan is checked besides the event, because a later execute_plan reads the table and
  // not what the page was sent.
  const state::Plan stored = (**stand.state->plans.lock())[id];
  EXPECT_EQ(stored.continuation, 2);
  EXPECT_FALSE(stored.auto_execute);

  const auto requests = stand.ai.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::array& messages = requests[0].at("messages").as_array();
  const std::string asked(messages.back().at("content").as_string());
  EXPECT_NE(asked.find("原始玩家请求：原来的请求\n"), std::string::npos);
  // Matches the receipt as text, so it depends on the key order in which run_plan fills it. The
  // instance is empty because the action names none.
  EXPECT_NE(asked.find(R"({"action":"run_code","instance":"","ok":false,"output":)"),
            std::string::npos);
  EXPECT_NE(asked.find("broken"), std::string::npos);
  // The follow-up succeeded, yet the job still reports the failure of the code: exit code and
  // output.
  EXPECT_EQ(last_progress().at("error"), "退出码：3\nbroken\n\n");
  const auto steps = (**stand.state->job_steps.lock())["plan-1"];
  // Two actions and the analysis step that follow_up appends.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].name, kFeedbackStep);
  EXPECT_EQ(steps[2].status, "completed");
}

TEST_F(PlanExecution, AFailedFollowUpIsReportedWithTheReceipts) {
  // The code itself succeeds, so the error the job ends with can come only from the failed
  // analysis.
  stand.ai.reply_error(500, "down");
  store({shell("echo fine")});
  ASSERT_EQ(execute(), "plan-1");
  ASSERT_TRUE(app->wait_for("assistant-feedback-error"));
  json::value error;
  for (const auto& [name, payload] : app->events())
    if (name == "assistant-feedback-error") error = payload;
  EXPECT_EQ(error.at("id"), "plan-1");
  EXPECT_EQ(error.at("receipts").as_array().size(), 1u);
  EXPECT_EQ(error.at("receipts").at(0).at("ok"), true);
  // Compares the start alone; what follows is the provider's error text.
  EXPECT_EQ(last_progress().at("error").as_string().rfind("操作已执行，但 AI 回执分析未完成：", 0),
            0u);
}

TEST_F(PlanExecution, ACancelDuringTheFirstActionStartsNoOtherAndNoFollowUp) {
  store({shell("sleep 20"), write("never.txt")});
  // The cancel needs its own thread because execute() blocks until the run is over. It waits up to
  // 100 * 20 ms = 2 s for the flag to be registered, then another 500 ms so that the shell is
  // likely to be running.
  std::thread canceller([&] {
    for (int i = 0; i < 100 && !stand.state->cancel_flags.lock().value()->contains("plan-1"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    jobs::cancel(*stand.state, "plan-1");
  });
  ASSERT_EQ(execute(), "plan-1");
  canceller.join();
  EXPECT_FALSE(std::filesystem::exists(data() / "never.txt"));
  // The receipt of the shell code would normally ask for a follow-up; the cancel is what prevents
  // it.
  EXPECT_TRUE(stand.ai.chat_requests().empty());
  const json::value last = last_progress();
  ASSERT_TRUE(last.is_object());
  // The code run reports its own stop; either way nothing followed it.
  EXPECT_FALSE(last.at("error").is_null());
}

TEST_F(PlanExecution, ACancelDuringTheLastActionKeepsWhatWasDoneAndAsksNoFollowUp) {
  store({write("first.txt", "kept"), shell("sleep 20")});
  std::thread canceller([&] {
    // The file written by the first action signals that the run has gone on to the sleeping second
    // one, so the cancel falls into the last action. The loop of run_plan does not check the flag
    // again after that action.
    for (int i = 0; i < 100 && !std::filesystem::exists(data() / "first.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    jobs::cancel(*stand.state, "plan-1");
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(execute(), "plan-1");
  canceller.join();
  // Well under the 20 seconds of the sleep, so the shell was really cut short and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  std::ifstream kept(data() / "first.txt");
  // Cancelling does not roll back: the finished write stays on disk.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_TRUE(stand.ai.chat_requests().empty());
  const json::value last = last_progress();
  ASSERT_TRUE(last.is_object());
  EXPECT_FALSE(last.at("error").is_null());
}

TEST_F(PlanExecution, TheFinalSummaryKeeps1600Characters) {
  std::vector<Action> actions;
  // Each name has 232 characters, so eight summary lines hold at least 8 * 232 = 1856 and must be
  // cut to 1600. The names are still short enough for a usual file system limit of 255 bytes.
  for (int i = 0; i < 8; ++i)
    actions.push_back(write("f" + std::to_string(i) + std::string(230, 'a')));
  store(actions);
  ASSERT_EQ(execute(), "plan-1");
  const json::value last = last_progress();
  EXPECT_TRUE(last.at("error").is_null());
  const std::string label(last.at("label").as_string());
  // Counted in characters and not bytes, since the summary contains Chinese text that takes
  // several bytes per character.
  EXPECT_EQ(base::utf8::length(label), kMaxFinalCharacters);
  EXPECT_EQ(label.rfind("已写入 f0", 0), 0u);
}

}  // namespace
}  // namespace assistant::plans

namespace assistant::plans {
namespace {

// An install from the fake game service and a launch of "new" with the real
// JDK, as one confirmed plan.
TEST(PlanRunWithTheGame, AnInstallThenALaunchOfNewStartsTheNewInstance) {
  // The fake server is declared first because the endpoints refer to it, and both come before the
  // state so that they outlive it. The online answer is needed too: execute_plan refuses a plan
  // when its connectivity check fails.
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  const auto release = test_support::make_release(
      {.version = "1.20.1",
       .assets = 20,
       .libraries = 4,
       .client_jar = test_support::read_file(test_support::fake_game_jar()),
       .main_class = test_support::kFakeGameMainClass});
  test_support::serve_release(fake, release);
  test_support::TempDir dir;
  auto made = state::AppState::create(dir / "data");
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<state::AppState> state = *made;
  auto app = std::make_shared<test_support::RecordingApp>(state);

  state::Plan plan;
  plan.id = "game-plan";
  plan.created_at = now_seconds();
  plan.workspace = state->data_dir().string();
  // "new" has no instance behind it when the plan is validated; it is resolved when the launch
  // step begins, after the install has set created_instance.
  plan.actions = {Action{.kind = "install", .name = "Main", .version = "1.20.1"},
                  Action{.kind = "launch", .instance_id = "new"}};
  (**state->plans.lock())[plan.id] = plan;
  ASSERT_EQ(test_support::run_task(execute_plan(*state, app, plan.id, std::nullopt)), "game-plan");
  // The launch action is done once the process has started, so the exit arrives separately and has
  // to be waited for.
  ASSERT_TRUE(app->wait_for("game-exit", std::chrono::seconds(90)));

  const auto instances = (*state->database.lock())->instances;
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].name, "Main");
  json::value last;
  std::string exited;
  for (const auto& [name, payload] : app->events()) {
    // Filtered by id, so that progress of another job cannot be taken for the plan's result.
    if (name == "job-progress" && payload.at("id") == "game-plan" && payload.at("done").as_bool())
      last = payload;
    if (name == "game-exit") exited = std::string(payload.at("id").as_string());
  }
  // The exited game carries the id of the installed instance, which shows that "new" was resolved
  // to it.
  EXPECT_EQ(exited, instances[0].id);
  ASSERT_TRUE(last.is_object());
  EXPECT_TRUE(last.at("error").is_null()) << json::compact(last);
  EXPECT_EQ(last.at("label"), "已安装 Main\n游戏进程已启动");
  const auto steps = (**state->job_steps.lock())["game-plan"];
  // Two actions give four steps, because an install has several step titles of its own.
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& step : steps) EXPECT_EQ(step.status, "completed") << step.name;
}

// Changing actions wait for the file-task lock a page's install holds, and
// an install and a content install in one plan both end: neither takes the
// lock its handler already holds.
TEST(PlanRunWithTheGame, ChangingActionsWaitForAPagesInstallAndBothEnd) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  test_support::serve_release(
      fake, test_support::make_release({.version = "1.20.1", .assets = 10, .libraries = 2}));
  test_support::TempDir dir;
  auto made = state::AppState::create(dir / "data");
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<state::AppState> state = *made;
  auto app = std::make_shared<test_support::RecordingApp>(state);
  state::Plan plan;
  plan.id = "locked-plan";
  plan.created_at = now_seconds();
  plan.workspace = state->data_dir().string();
  plan.actions = {Action{.kind = "install", .name = "Main", .version = "1.20.1"},
                  Action{.kind = "install_content",
                         .instance_id = "new",
                         .name = "sodium",
                         .content_kind = "mods"}};
  (**state->plans.lock())[plan.id] = plan;

  // The test holds the lock itself in place of a page's install.
  auto page_install = state->operation_lock().try_lock();
  ASSERT_TRUE(page_install.owns_lock());
  // The run blocks on that lock, so it needs a thread of its own while this one keeps the lock and
  // later lets it go.
  std::thread runner([&] {
    EXPECT_EQ(test_support::run_task(execute_plan(*state, app, plan.id, std::nullopt)),
              "locked-plan");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // After 600 ms the install must still be waiting: no instance has been recorded.
  EXPECT_TRUE((*state->database.lock())->instances.empty());
  // Assigning an empty lock releases the held one and lets the install go on.
  page_install = {};
  runner.join();

  ASSERT_EQ((*state->database.lock())->instances.size(), 1u);
  json::value last;
  for (const auto& [name, payload] : app->events())
    if (name == "job-progress" && payload.at("done").as_bool()) last = payload;
  ASSERT_TRUE(last.is_object());
  const auto steps = (**state->job_steps.lock())["locked-plan"];
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2].status, "completed");
  // The test leaves open whether the content install succeeds. It must merely have ended, since a
  // handler that took the lock a second time would hang with its step still running.
  EXPECT_NE(steps[3].status, "pending");
  EXPECT_NE(steps[3].status, "running");
  // The lock is free again, so neither handler kept it after its action.
  EXPECT_TRUE(state->operation_lock().try_lock().owns_lock());
}

}  // namespace
}  // namespace assistant::plans
