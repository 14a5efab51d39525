// The compatibility client against the real core: start, calls, focus,
// release and exit as the host makes them.

#include "host/link/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "host/link/sentences.h"
#include "tests/support/compat_harness.h"
#include "tests/support/temp_dir.h"

namespace host::link {

namespace {

using namespace std::chrono_literals;
using test_support::CompatHarness;

constexpr std::string_view kCapabilities =
    R"({"backend":"kestrove-quon-core","version":"0.6.22","windowless":true})";

// Polls `done` until it holds or `patience` runs out.
template <class F>
bool eventually(F done, std::chrono::milliseconds patience = 10s) {
  const auto until = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A request whose JSON text is exactly `size` bytes.
json::value arguments_for_request_of(std::size_t size, std::string_view command, std::uint64_t id) {
  std::string frame_without_padding = R"({"arguments":{"x":""},"command":")" +
                                      std::string(command) + R"(","id":)" + std::to_string(id) +
                                      "}";
  return json::object{{"x", std::string(size - frame_without_padding.size(), 'x')}};
}

TEST(ClientWithCore, TwoCallsAtOnceStartOneCoreAndBothAreAnswered) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  auto first = harness.start_call("__capabilities");
  auto second = harness.start_call("__capabilities");
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, kCapabilities);
  EXPECT_EQ(*b, kCapabilities);
  EXPECT_EQ(client.starts(), 1u);
  EXPECT_GT(client.pid(), 0);

  // The core's own error sentence reaches the caller unchanged.
  auto unknown = harness.call("no_such_command");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown command: no_such_command");

  // Its standard error goes to the log in the data folder, which only the
  // player may read.
  auto log = harness.data_dir() / "logs" / "compat-core.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(harness.data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ClientWithCore, RequestsUpToOneByteUnderTheCoresLineLimitAreSent) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));

  // Too long by one byte: refused before any core is started.
  auto refused = harness.call("x", arguments_for_request_of(1024 * 1024, "x", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), host::link::kRequestTooLarge);
  EXPECT_EQ(client.starts(), 0u);

  // The longest request the core still reads: it answers, and reading goes on.
  auto longest = harness.call("x", arguments_for_request_of(1024 * 1024 - 1, "x", 2));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), "Unknown command: x");
  auto after = harness.call("__capabilities");
  EXPECT_TRUE(after) << after.error();
  EXPECT_EQ(client.starts(), 1u);
}

TEST(ClientWithCore, TextThatIsNotUtf8KeepsTheLinkUp) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  auto answer = harness.call("x\xff", json::object{{"name\xfe", "a\xc3"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unknown command: x\xEF\xBF\xBD");
  EXPECT_TRUE(harness.call("__capabilities"));
  EXPECT_EQ(client.starts(), 1u);
}

TEST(ClientWithCore, WithNoCoreTheReleaseQuestionAndHostSideChangesStartNothing) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  auto released = harness.run(client.can_release(host::link::kNoDeadline));
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(*released);

  bool ran = false;
  auto offline = harness.run(client.offline(host::link::kNoDeadline, [&]() -> Result<> {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(offline) << offline.error();
  EXPECT_TRUE(ran);
  // Focus reports without a core send nothing either.
  EXPECT_TRUE(harness.run(client.set_focus(host::link::kNoDeadline, true)));
  EXPECT_EQ(client.starts(), 0u);
}

TEST(ClientWithCore, AnIdleCoreIsReleasedForAHostSideChange) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  ASSERT_TRUE(harness.call("__capabilities"));
  auto released = harness.run(client.can_release(host::link::kNoDeadline));
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(*released);

  pid_t during_action = -1;
  auto offline = harness.run(client.offline(host::link::kNoDeadline, [&]() -> Result<> {
    during_action = client.pid();
    return {};
  }));
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(during_action, 0);
  EXPECT_TRUE(client.done()->fired());

  // An action's failure is the answer.
  auto refused =
      harness.run(client.offline(host::link::kNoDeadline, [] { return Result<>(fail("no")); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");
}

TEST(ClientWithCore, CloseForExitTellsAHealthyCoreAndLeavesNoneBehind) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  ASSERT_TRUE(harness.call("__capabilities"));
  auto core = client.done();
  auto closed = harness.run(client.close_for_exit(Clock::now() + 10s));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(core->fired());
  EXPECT_EQ(client.pid(), 0);
  // The next call starts a new core.
  EXPECT_TRUE(harness.call("__capabilities"));
  EXPECT_EQ(client.starts(), 2u);
}

TEST(ClientWithCore, AClientDestroyedRightAfterCloseForExitLetsTheCloseFinish) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  ASSERT_TRUE(harness.call("__capabilities"));
  auto core = client.done();
  auto closing = client.close_for_exit(Clock::now() + 10s);
  harness.destroy_client();
  auto closed = harness.spawn(std::move(closing));
  // The client's going may have closed the core's input first, so either
  // answer will do; what counts is that the close ends on state it still owns.
  ASSERT_EQ(closed.wait_for(15s), std::future_status::ready);
  (void)closed.get();
  EXPECT_TRUE(eventually([&] { return core->fired(); }));
}

// The one test that waits the real 25 s.
TEST(ClientWithCore, AnIdleCoreIsReleasedAfterTwentyFiveQuietSeconds) {
  CompatHarness harness;
  auto& client = harness.start(harness.setup(KESTROVE_CORE_EXE));
  ASSERT_TRUE(harness.call("__capabilities"));
  auto core = client.done();
  const auto quiet_from = Clock::now();
  ASSERT_TRUE(eventually([&] { return core->fired(); }, 40s));
  const auto quiet = Clock::now() - quiet_from;
  EXPECT_GE(quiet, 24s);
  EXPECT_LT(quiet, 30s);
  EXPECT_EQ(client.pid(), 0);
  EXPECT_TRUE(harness.call("__capabilities"));
  EXPECT_EQ(client.starts(), 2u);
}

}  // namespace

}  // namespace host::link
