/*
 * Runs the host's control commands through the dispatcher inside the test process, without a core
 * process or pipes. The fixture builds a fresh context, and `call` drives one command to its end
 * and returns its outcome. The tests then change the tables and flags that the commands read, and
 * check both the answer and the flags left behind. Those flags are process-wide, so they are set
 * before a test relies on them.
 */
#include "core/rpc/host_controls.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/multiplayer/sessions.h"
#include "core/rpc/commands_accounts_appearance.h"
#include "core/rpc/commands_content_world.h"
#include "core/rpc/commands_game_instance.h"
#include "core/rpc/commands_services_assistant.h"
#include "core/rpc/context.h"
#include "core/rpc/dispatch.h"
#include "core/services/host_update.h"
#include "core/services/update_runtime.h"
#include "core/state/app_state.h"
#include "core/state/host_focus.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace {

class HostControls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(home / "data");
    ASSERT_TRUE(state) << state.error();
    // Only the state, the multiplayer sessions and the update runtime are filled in; the rest of
    // the context keeps its defaults.
    context.state = *state;
    context.multiplayer = std::make_shared<multiplayer::Multiplayer>();
    context.update_runtime = std::make_shared<services::UpdateRuntime>();
    // Both flags outlive the fixture, so a value left by an earlier test would otherwise decide
    // this one.
    services::HANDOFF = false;
    services::EXIT_REQUESTED = false;
  }
  rpc::CommandOutcome call(std::string command, json::value arguments = nullptr) {
    boost::asio::io_context io;
    auto outcome =
        boost::asio::co_spawn(io, rpc::dispatch(context, std::move(command), std::move(arguments)),
                              boost::asio::use_future);
    // Runs on this thread until the coroutine has finished, so the future is ready when get is
    // called; an exception from the command would be thrown there.
    io.run();
    return outcome.get();
  }

  test_support::TempDir home;
  rpc::Context context;
};

// One table is filled at a time and emptied before the next, so a busy answer can come only from
// the table under test. The last call shows that clearing them is enough to be idle again.
TEST_F(HostControls, CanReleaseOnlyWhenNoJobGameOrPlanIsLeft) {
  const json::value idle = {{"idle", true}}, busy = {{"idle", false}};
  EXPECT_EQ(call("__can_release"), idle);
  state::AppState& state = *context.state;

  (**state.cancel_flags.lock())["job"] = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(call("__can_release"), busy);
  state.cancel_flags.lock().value()->clear();

  (**state.running_games.lock())["inst"] = state::RunningGame{4242};
  // Only the presence of an entry counts; the number 4242 is never looked at.
  EXPECT_EQ(call("__can_release"), busy);
  state.running_games.lock().value()->clear();

  (**state.plans.lock())["plan"] = state::Plan{};
  EXPECT_EQ(call("__can_release"), busy);
  state.plans.lock().value()->clear();
  EXPECT_EQ(call("__can_release"), idle);
}

TEST_F(HostControls, CanReleaseReportsAnUnusableTableLockOnlyWhenEarlierTablesAreEmpty) {
  state::AppState& state = *context.state;
  // The tables are checked in the order jobs, games, plans, and the first that is not empty ends
  // the check. With a game present the broken plans lock is never reached, so the answer is a
  // plain false rather than an error.
  state.plans.break_for_test();
  (**state.running_games.lock())["inst"] = state::RunningGame{1};
  EXPECT_EQ(call("__can_release"), (json::value{{"idle", false}}));
  state.running_games.lock().value()->clear();
  EXPECT_EQ(call("__can_release"), fail(std::string(rpc::kPlansLockUnavailable)));
  // From here locks are broken from the later table to the earlier. Each new one is met first and
  // its sentence replaces the previous, although the others stay broken.
  state.running_games.break_for_test();
  EXPECT_EQ(call("__can_release"), fail(std::string(rpc::kGameLockUnavailable)));
  state.cancel_flags.break_for_test();
  EXPECT_EQ(call("__can_release"), fail(std::string(rpc::kJobsLockUnavailable)));
}

TEST_F(HostControls, FocusBecomesFalseOnlyForAnExplicitFalse) {
  // Besides the plain false and true, these are the near misses: the text "false", the number 0,
  // null, a missing member, and arguments that are not an object, such as an array holding false.
  const std::vector<std::pair<json::value, bool>> cases = {
      {json::value{{"focused", false}}, false},
      {json::value{{"focused", "false"}}, true},
      {json::value{{"focused", 0}}, true},
      {json::object{}, true},
      {nullptr, true},
      {json::value{{"focused", nullptr}}, true},
      {json::array{false}, true},
      {json::value{{"focused", true}}, true},
  };
  for (const auto& [arguments, focused] : cases) {
    // Starts from the opposite value, so a command that left the flag alone would fail the check.
    state::HOST_FOCUSED = !focused;
    EXPECT_EQ(call("__set_focus", arguments), json::value(nullptr));
    EXPECT_EQ(state::HOST_FOCUSED.load(), focused) << json::compact(arguments);
  }
}

TEST_F(HostControls, PrepareExitIsRefusedDuringAHandOffAndSetsTheExitFlagOtherwise) {
  services::HANDOFF = true;
  EXPECT_EQ(call("__prepare_exit"), fail(std::string(rpc::kUpdateInProgress)));
  // The refusal must come before any change: neither the flag nor the exit state has moved.
  EXPECT_FALSE(services::EXIT_REQUESTED.load());
  EXPECT_EQ(context.update_runtime->exit_state(), services::UpdateRuntime::running);

  services::HANDOFF = false;
  EXPECT_EQ(call("__prepare_exit"), json::value(nullptr));
  // Asked twice on purpose: a repeated request succeeds as well and leaves the state at exiting.
  EXPECT_EQ(call("__prepare_exit"), json::value(nullptr));
  EXPECT_TRUE(services::EXIT_REQUESTED.load());
  EXPECT_EQ(context.update_runtime->exit_state(), services::UpdateRuntime::exiting);
}

// A request reaches a command only under its exact name: a name with a
// space around it or in another letter case is an unknown command, and
// nothing runs.
TEST_F(HostControls, EveryCommandAnswersOnlyToItsExactName) {
  // Swaps the case of the letters and leaves other characters as they are: "__can_release" becomes
  // "__CAN_RELEASE".
  auto other_case = [](std::string_view name) {
    std::string out(name);
    for (char& c : out)
      c = std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
    return out;
  };
  for (auto group : {rpc::host_control_commands(), rpc::account_and_appearance_commands(),
                     rpc::game_and_instance_commands()}) {
    for (const auto& row : group) {
      const std::string name(row.name);
      // For "__set_focus" the three are the name with a space after it, with one before it, and
      // "__SET_FOCUS". The error must repeat the name as it was sent, space and case included.
      for (const std::string& near : {name + " ", " " + name, other_case(name)})
        EXPECT_EQ(call(near), fail(std::string(rpc::kUnknownCommandPrefix) + near)) << near;
    }
  }
  // Had a variant of "__prepare_exit" been accepted, this flag would now be set.
  EXPECT_FALSE(services::EXIT_REQUESTED.load());
}

}  // namespace

}  // namespace rpc
