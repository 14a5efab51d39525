/*
 * Tests the job steps, the end-of-job notice and the cancel flags against a real AppState in a
 * temporary directory. A RecordingApp stands in for the application and collects events and
 * notices, which the tests then read back. The fixture resets the host variable and the focus flag
 * before and after each test, because both belong to the whole process and would otherwise leak
 * into the next one.
 */
#include "core/jobs/tasks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/base/json.h"
#include "core/state/app.h"
#include "core/state/host_focus.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace jobs {

using test_support::RecordingApp;

namespace {

class TasksTest : public ::testing::Test {
 protected:
  // Starts without a host and with everything focused, so no end-of-job notice appears unless a
  // test changes the focus.
  void SetUp() override {
    unsetenv("KESTROVE_HOST_EXE");
    state::HOST_FOCUSED = true;
    auto created = state::AppState::create(dir.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
    app = std::make_unique<RecordingApp>(state);
    app->focused = true;
  }
  void TearDown() override {
    unsetenv("KESTROVE_HOST_EXE");
    state::HOST_FOCUSED = true;
  }
  // Copies the newest event into `seen` and returns a reference to it. The next call, also one
  // made through last_steps(), overwrites what an earlier reference shows. At least one event must
  // have been recorded.
  const json::value& last_event() const {
    seen = app->events().back().second;
    return seen;
  }
  const json::array& last_steps() const { return *json::array_member(last_event(), "steps"); }
  static json::array steps(std::initializer_list<std::pair<const char*, const char*>> list) {
    json::array out;
    for (auto [label, status] : list)
      out.push_back(json::object{{"label", label}, {"status", status}});
    return out;
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  std::unique_ptr<RecordingApp> app;
  // Mutable because the const helpers above refill it.
  mutable json::value seen;
};

TEST_F(TasksTest, StepsMoveThroughBeginAndFinish) {
  jobs::register_steps(*state, "job", {"下载", "安装", "安装", "启动"});
  jobs::begin(*app, "job", "安装");
  EXPECT_EQ(
      last_steps(),
      steps({{"下载", "pending"}, {"安装", "running"}, {"安装", "pending"}, {"启动", "pending"}}));
  // The same title again: the first match is completed, so the second entry is the one that
  // starts.
  jobs::begin(*app, "job", "安装");
  EXPECT_EQ(
      last_steps(),
      steps(
          {{"下载", "pending"}, {"安装", "completed"}, {"安装", "running"}, {"启动", "pending"}}));

  // A title that is not in the list completes the running step and starts none.
  jobs::begin(*app, "job", "别的");
  EXPECT_EQ(json::text_member(last_event(), "label"), "别的");
  EXPECT_EQ(json::text_member(last_steps()[2], "status"), "completed");
  EXPECT_EQ(json::text_member(last_steps()[3], "status"), "pending");

  // No further call to last_event() follows until these checks are done, so the reference keeps
  // showing the event of the unlisted title.
  const json::value& event = last_event();
  EXPECT_EQ(json::uint_member(event, "current"), 0u);
  EXPECT_EQ(json::uint_member(event, "total"), 1u);
  EXPECT_EQ(json::bool_member(event, "done"), false);
  EXPECT_TRUE(json::member(event, "error")->is_null());
  EXPECT_EQ(json::text_member(event, "id"), "job");

  // Registering again replaces the four old steps, but the event below is for another id, which
  // has no list of its own.
  jobs::register_steps(*state, "job", {"新"});
  jobs::begin(*app, "other-job", "x");
  EXPECT_EQ(last_steps(), json::array()) << "a job without steps reports an empty list";
}

TEST_F(TasksTest, LastEventClosesTheRunningStepAsFailedOrCompleted) {
  // The second round reuses the id, so it also relies on register_steps() putting both steps back
  // to pending.
  for (bool failed : {true, false}) {
    jobs::register_steps(*state, "job", {"a", "b"});
    jobs::begin(*app, "job", "a");
    // The label is not a step title. The running step is closed by `done` alone, and "b", which
    // never began, remains pending.
    jobs::progress(*app, "job", "结束", 3, 3, true,
                   failed ? std::optional<std::string_view>("磁盘已满") : std::nullopt);
    const json::value& event = last_event();
    EXPECT_EQ(json::bool_member(event, "done"), true);
    EXPECT_EQ(*json::member(event, "error"),
              failed ? json::value("磁盘已满") : json::value(nullptr));
    EXPECT_EQ(last_steps(), steps({{"a", failed ? "failed" : "completed"}, {"b", "pending"}}));
  }
}

// In the host cases the two focus values are opposites, so a notice based on the wrong one would
// fail the test. The legacy cases keep the host flag focused and vary the window, which shows that
// the flag is ignored there.
TEST_F(TasksTest, EndOfJobNoticeFollowsFocusAndSetting) {
  struct Case {
    const char* name;
    bool under_host;
    bool host_focused;
    std::optional<bool> window_focused;
    bool notifications;
    bool failed;
    std::vector<std::string> notices;              // legacy system notifications
    std::optional<json::value> core_notification;  // event under the host
  } cases[] = {
      {"legacy, unfocused",
       false,
       true,
       false,
       true,
       false,
       {"任务已完成|打开启动器查看详情。"},
       {}},
      {"legacy, failed", false, true, false, true, true, {"任务未完成|打开启动器查看详情。"}, {}},
      {"legacy, focused", false, true, true, true, false, {}, {}},
      {"legacy, no window counts as focused", false, true, std::nullopt, true, false, {}, {}},
      {"legacy, notifications off", false, true, false, false, false, {}, {}},
      {"host, unfocused",
       true,
       false,
       true,
       true,
       false,
       {},
       json::value{{"body", "操作已完成。"}, {"failed", false}, {"title", "任务已完成"}}},
      {"host, unfocused, failed",
       true,
       false,
       true,
       true,
       true,
       {},
       json::value{{"body", "打开启动器查看原因。"}, {"failed", true}, {"title", "任务未完成"}}},
      {"host, focused", true, true, false, true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.under_host)
      setenv("KESTROVE_HOST_EXE", "/opt/host", 1);
    else
      unsetenv("KESTROVE_HOST_EXE");
    state::HOST_FOCUSED = c.host_focused;
    app->focused = c.window_focused;
    ASSERT_TRUE(state->update_db_blocking(
        [&](state::Database& db) { db.settings.notifications = c.notifications; }));
    // Leaves only what the single progress() call below produces, so the event counts can be
    // exact.
    app->clear();

    jobs::progress(*app, "job", "完成", 1, 1, true,
                   c.failed ? std::optional<std::string_view>("错误") : std::nullopt);
    EXPECT_EQ(app->notices(), c.notices);
    // With a host notice there are two events, the notice at index 0 and the progress event last;
    // otherwise just the progress event.
    ASSERT_EQ(app->events().size(), c.core_notification ? 2u : 1u);
    if (c.core_notification) {
      EXPECT_EQ(app->events()[0].first, "core-notification");
      EXPECT_EQ(app->events()[0].second, *c.core_notification);
    }
    EXPECT_EQ(app->events().back().first, "job-progress");
  }
}

TEST_F(TasksTest, ProgressWithoutStateStillReports) {
  RecordingApp stateless(nullptr);
  // Unfocused, so focus is not what holds the notice back; without a state there is no setting to
  // read and no notice is tried.
  stateless.focused = false;
  jobs::progress(stateless, "job", "x", 1, 2, true, std::nullopt);
  ASSERT_EQ(stateless.events().size(), 1u);
  EXPECT_EQ(*json::array_member(stateless.events()[0].second, "steps"), json::array());
  EXPECT_TRUE(stateless.notices().empty());
}

TEST_F(TasksTest, BrokenStepLockDropsStepsButNotEvents) {
  jobs::register_steps(*state, "job", {"a"});
  // From here the table cannot be locked: the second registration returns early, and begin() skips
  // the step change but still sends its event with an empty list.
  state->job_steps.break_for_test();
  jobs::register_steps(*state, "job", {"b"});
  jobs::begin(*app, "job", "a");
  EXPECT_EQ(last_steps(), json::array());
}

// Joins the titles of two kinds in order, three for "install" and one for "launch", which gives
// the four expected below.
TEST(ActionSteps, PlanStepsComeFromEachActionKind) {
  std::vector<std::string> plan;
  for (const char* kind : {"install", "launch"}) {
    auto titles = jobs::action_steps(kind);
    plan.insert(plan.end(), titles.begin(), titles.end());
  }
  EXPECT_EQ(plan, (std::vector<std::string>{"下载并校验游戏文件", "准备兼容的 Java",
                                            "创建并保存实例", "启动游戏进程"}));
  EXPECT_EQ(jobs::action_steps("install_content"),
            std::vector<std::string>{"从 Modrinth 搜索并安装内容"});
  // A kind missing from the table yields the general title.
  EXPECT_EQ(jobs::action_steps("delete"), std::vector<std::string>{"执行操作"});
}

TEST_F(TasksTest, CancelScopeHoldsTheFlagOnlyWhileTheJobRuns) {
  base::CancelFlag seen;
  {
    jobs::CancelScope scope(*state, "job");
    // A copy of the shared pointer, so storing through it reaches the very flag that the scope
    // reads, and it remains valid after the scope ends.
    seen = (**state->cancel_flags.lock())["job"];
    seen->store(true);
    EXPECT_TRUE(scope.cancelled());
  }
  EXPECT_TRUE((*state->cancel_flags.lock())->empty());
  EXPECT_EQ(jobs::job_id("req-7"), "req-7");
  // UUID text is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(jobs::job_id(std::nullopt).size(), 36u);
}

TEST_F(TasksTest, AClaimRefusesATakenIdAndLeavesTheRunningEntryAlone) {
  auto first = jobs::CancelScope::claim(*state, "req", "taken", "broken");
  ASSERT_TRUE(first) << first.error();
  auto second = jobs::CancelScope::claim(*state, "req", "taken", "broken");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "taken");
  // After the refused claim the table must still hold the first job's flag, or this cancel would
  // not reach it.
  EXPECT_TRUE(jobs::cancel(*state, "req"));
  EXPECT_TRUE((*first)->cancelled());
  // Destroying the scope frees the id, which is why the claim at the end succeeds again.
  first->reset();
  EXPECT_TRUE((*state->cancel_flags.lock())->empty());
  EXPECT_TRUE(jobs::CancelScope::claim(*state, "req", "taken", "broken"));
}

}  // namespace

}  // namespace jobs
