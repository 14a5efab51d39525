// The compatibility client against a scripted fake core: the failures, the
// frames as the core receives them, idle release and exit.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "host/link/client.h"
#include "host/link/sentences.h"
#include "tests/support/compat_harness.h"
#include "tests/support/temp_dir.h"

namespace host::link {

namespace {

using namespace std::chrono_literals;
using test_support::CompatHarness;

// Polls `done` about every 10 ms until it holds or `patience` runs out. The condition is tested
// before the clock, so one that already holds passes even with no patience left. `done` runs on
// the test's own thread, so whatever it shares with the event hook needs a lock inside it.
template <class F>
bool eventually(F done, std::chrono::milliseconds patience = 10s) {
  const auto until = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// Every request line the fake core has read, parsed.
std::vector<json::value> received(const CompatHarness& harness) {
  // The log is read again from its start on each call and holds the frames of every core the
  // harness has started, so expected counts add up across restarts. A log that does not exist yet
  // gives an empty list, which lets callers poll on the size.
  std::ifstream file(harness.data_dir() / "fake-core-received.log");
  std::vector<json::value> lines;
  for (std::string line; std::getline(file, line);) {
    auto parsed = base::parse(line);
    // A line that does not parse is kept as a JSON string rather than dropped, so the count still
    // equals the number of lines.
    lines.push_back(parsed ? *parsed : json::value(line));
  }
  return lines;
}

// `flags` replaces the whole argument list of the harness's setup, so a test that passes none runs
// the fake with no arguments.
host::link::ClientSetup fake_setup(CompatHarness& harness, std::vector<std::string> flags = {}) {
  auto setup = harness.setup(KESTROVE_FAKE_CORE_EXE);
  setup.arguments = std::move(flags);
  return setup;
}

// Builds the argument of the fake's `lines` command, which makes it send the given texts as its
// output lines. `$ID` in a text becomes the id of the request being answered; a list without such
// an answer leaves the call waiting or, with a protocol error, breaks the link.
json::value lines(std::initializer_list<std::string_view> texts) {
  json::array array;
  for (auto text : texts) array.emplace_back(text);
  return json::object{{"lines", std::move(array)}};
}

// Ids come from one sequence that outlives each core, while the preface always uses 0. The first
// echo draws 1 and the focus report to the running core draws 2. The two reports made with no core
// return before an id is drawn, so the second echo gets 3.
TEST(ClientFrames, EachNewCoreFirstHearsTheLastFocusAndIdsKeepCounting) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  ASSERT_TRUE(harness.call("echo", json::object{{"b", 1}, {"a", json::array{2, "é"}}}));
  ASSERT_TRUE(harness.run(client.set_focus(host::link::kNoDeadline, true)));
  // The core has to be gone before the next reports, because `set_focus` sends a frame whenever a
  // process exists.
  ASSERT_TRUE(harness.run(client.close(Clock::now() + 5s)));
  // Reported while no core runs: only the next core's preface carries it.
  ASSERT_TRUE(harness.run(client.set_focus(host::link::kNoDeadline, false)));
  // The second report overrides the first: the new core's preface must say true, and the false in
  // between must not appear in the log.
  ASSERT_TRUE(harness.run(client.set_focus(host::link::kNoDeadline, true)));
  ASSERT_TRUE(harness.call("echo"));
  ASSERT_TRUE(harness.run(client.close(Clock::now() + 5s)));
  EXPECT_EQ(client.starts(), 2u);

  // Compares raw lines instead of using `received`, since parsing would hide the order of the keys
  // and the spacing.
  std::ifstream file(harness.data_dir() / "fake-core-received.log");
  std::vector<std::string> frames;
  for (std::string line; std::getline(file, line);) frames.push_back(line);
  // Object keys leave in sorted order: the first echo was given b before a, yet its frame has a
  // first. A call without arguments sends null rather than leaving the member out.
  const std::vector<std::string> expected = {
      R"({"arguments":{"focused":false},"command":"__set_focus","id":0})",
      "{\"arguments\":{\"a\":[2,\"é\"],\"b\":1},\"command\":\"echo\",\"id\":1}",
      R"({"arguments":{"focused":true},"command":"__set_focus","id":2})",
      R"({"arguments":{"focused":true},"command":"__set_focus","id":0})",
      R"({"arguments":null,"command":"echo","id":3})",
  };
  EXPECT_EQ(frames, expected);
}

TEST(ClientFrames, AResultIsPassedOnAsTheExactTextTheCoreSent) {
  CompatHarness harness;
  harness.start(fake_setup(harness));
  struct Case {
    std::string line, result;
  };
  const std::vector<Case> cases = {
      {R"({"id":$ID,"result":{"b":[1,2.50,"}"],"a":"\u00e9"},"type":"response"})",
       R"({"b":[1,2.50,"}"],"a":"\u00e9"})"},
      {R"({"type":"response", "result" : [ ] ,"id":$ID})", "[ ]"},
      // No result at all, and null, are both empty-handed successes.
      {R"({"id":$ID,"type":"response"})", ""},
      {R"({"id":$ID,"result":null,"type":"response"})", "null"},
  };
  for (const auto& c : cases) {
    auto answer = harness.call("lines", lines({c.line}));
    ASSERT_TRUE(answer) << c.line << ": " << answer.error();
    EXPECT_EQ(*answer, c.result) << c.line;
  }
}

TEST(ClientFrames, EventsReachTheHookInOrderWithTheirPayloadAsSent) {
  CompatHarness harness;
  harness.start(fake_setup(harness));
  // The answer follows both events on the same output, so the call returning shows that the link
  // has read past them.
  auto answer = harness.call(
      "lines", lines({R"({"event":"game-exit","payload": {"b":1, "a":"\u00e9"} ,"type":"event"})",
                      R"({"event":"core-notification","type":"event"})",
                      R"({"id":$ID,"result":true,"type":"response"})"}));
  ASSERT_TRUE(answer) << answer.error();
  // The hook runs on the blocking pool and may lag behind the answer, so the events have to be
  // waited for.
  auto events = harness.wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Name, "game-exit");
  // The payload runs from its opening to its closing brace: spaces inside it stay, those around it
  // go.
  EXPECT_EQ(events[0].Payload, R"({"b":1, "a":"\u00e9"})");
  EXPECT_EQ(events[1].Name, "core-notification");
  // An event without a payload reaches the hook with empty text, not with null.
  EXPECT_EQ(events[1].Payload, "");
}

// Covers text that is not JSON, an unknown type, ids no call waits for, a value that is not an
// object, and a line that names its id twice. That last one carries the right id, so accepting it
// would end the call with "late" before the proper answer is read.
TEST(ClientFrames, LinesThatAnswerNobodyAreSkipped) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  auto answer = harness.call(
      "lines",
      lines({"not json", R"({"type":"mystery"})", R"({"id":999,"result":1,"type":"response"})",
             R"({"id":-1,"result":1,"type":"response"})", R"([1,2])",
             R"({"id":$ID,"result":"late","type":"response","id":$ID})",
             R"({"id":$ID,"result":"kept","type":"response"})"}));
  ASSERT_TRUE(answer) << answer.error();
  // The result is JSON text, so a string keeps its quotes.
  EXPECT_EQ(*answer, R"("kept")");
  EXPECT_EQ(client.starts(), 1u);
}

TEST(ClientFrames, AnErrorThatSaysNothingFailsTheCallAndKeepsTheLink) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  struct Case {
    std::string line, error;
  };
  // Only a non-empty string is passed on as the error. An empty one, null or a number becomes the
  // malformed sentence, and an `error` member decides the outcome even when a result stands beside
  // it.
  const std::vector<Case> cases = {
      {R"({"error":"Kaputt","id":$ID,"type":"response"})", "Kaputt"},
      {R"({"error":"","id":$ID,"type":"response"})", std::string(host::link::kMalformed)},
      {R"({"error":"","id":$ID,"result":1,"type":"response"})",
       std::string(host::link::kMalformed)},
      {R"({"error":null,"id":$ID,"type":"response"})", std::string(host::link::kMalformed)},
      {R"({"error":7,"id":$ID,"type":"response"})", std::string(host::link::kMalformed)},
  };
  // Starts the core first, so that the pid taken next belongs to a running process and its staying
  // the same proves that no case restarted it.
  ASSERT_TRUE(harness.call("echo"));
  const pid_t pid = client.pid();
  for (const auto& c : cases) {
    auto answer = harness.call("lines", lines({c.line}));
    ASSERT_FALSE(answer) << c.line;
    EXPECT_EQ(answer.error(), c.error) << c.line;
  }
  EXPECT_EQ(client.pid(), pid);
  EXPECT_TRUE(harness.call("echo"));
}

TEST(ClientFailures, AProtocolErrorFailsEveryWaitingCallAndTheNextCallStartsAFreshCore) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  auto waiting = harness.start_call("never");
  // Two lines are the focus preface and the `never` request. Waiting for both makes sure the first
  // call is really in flight when the link breaks.
  ASSERT_TRUE(eventually([&] { return received(harness).size() == 2; }));
  auto breaking =
      harness.call("lines", lines({R"({"error":"Invalid request","type":"protocol-error"})"}));
  ASSERT_FALSE(breaking);
  EXPECT_EQ(breaking.error(), host::link::kMalformed);
  auto other = waiting.get();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), host::link::kMalformed);
  // Until the broken core has gone, calls hear why it broke; a call after
  // that starts a fresh core (this one, if the broken core went first).
  auto meanwhile = harness.call("echo");
  // A recorded failure sends the call through the start path, which wraps the reason in the
  // start-failed sentence. If the broken process has already ended, the call starts a new core and
  // succeeds, so both outcomes are accepted.
  if (!meanwhile) {
    EXPECT_EQ(meanwhile.error(),
              std::string(host::link::kStartFailed) + std::string(host::link::kMalformed));
    ASSERT_TRUE(eventually([&] { return client.pid() == 0; }));
  }
  EXPECT_TRUE(harness.call("echo"));
  // Two starts in either case: the second core was started by `meanwhile` or, if that failed, by
  // the last echo.
  EXPECT_EQ(client.starts(), 2u);
}

TEST(ClientFailures, ACoreThatExitsInTheMiddleOfACallIsReplaced) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  auto gone = harness.call("exit", json::object{{"status", 3}});
  ASSERT_FALSE(gone);
  // The closed connection and the exit status are noticed separately, and whichever comes first
  // names the failure.
  EXPECT_TRUE(gone.error() == host::link::kConnectionClosed ||
              gone.error() == std::string(host::link::kCoreExited) + "退出状态 3")
      << gone.error();
  // A call made while the failed process still counts as running would hear the old failure
  // instead of starting a core.
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }));
  EXPECT_TRUE(harness.call("echo"));
  EXPECT_EQ(client.starts(), 2u);
}

TEST(ClientFailures, AChildHoldingTheOutputOpenDoesNotKeepADeadCoreAlive) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  const auto asked = Clock::now();
  // The process left behind is asked for 8000 ms and keeps the output open. A client that waited
  // for the end of that output would miss the 4 s bound below.
  auto gone = harness.call("orphan", json::object{{"ms", 8000}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(starts_with(gone.error(), host::link::kReadFailed)) << gone.error();
  EXPECT_LT(Clock::now() - asked, 4s);
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }));
  EXPECT_TRUE(harness.call("echo"));
  EXPECT_EQ(client.starts(), 2u);
}

TEST(ClientFailures, AnEventFloodAgainstAHeldHookGivesUpTheLinkAndKeepsTheQueuedEvents) {
  CompatHarness harness;
  auto setup = fake_setup(harness);
  std::mutex mu;
  std::condition_variable released;
  bool hold = true;
  std::vector<std::string> seen;
  // Blocks a pool thread until the test clears `hold`, so the queue fills behind it. The payload
  // is a view, so it is copied into `seen`, and `seen` is only touched under `mu`.
  setup.on_event = [&](std::string_view, std::string_view payload) {
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return !hold; });
    seen.emplace_back(payload);
  };
  auto& client = harness.start(std::move(setup));
  // 400 events are more than the queue and the blocked hook can take together, so the link must
  // refuse one before the answer comes. `$N` becomes the event's running number, which lets the
  // order be checked later.
  auto flood = harness.call(
      "flood", json::object{{"count", 400}, {"event", "core-notification"}, {"payload", "$N"}});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error(), host::link::kEventsTooSlow);
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  released.notify_all();
  // The queue's 256, and the one the hook may already have taken: each one
  // that was accepted, in order, and nothing after the refusal.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 256;
  }));
  // Gives a 257th event, or one wrongly delivered after the refusal, time to arrive before the
  // upper bound is checked.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    ASSERT_LE(seen.size(), 257u);
    // The payload is JSON text, so event 0 is compared with a 0 in quotes. A gap, a repeat or a
    // swap shows at the first index that differs.
    for (std::size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(seen[i], "\"" + std::to_string(i) + "\"");
  }
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }));
  EXPECT_TRUE(harness.call("echo"));
  EXPECT_EQ(client.starts(), 2u);
}

TEST(ClientFailures, ACommandPastItsTimeLimitLeavesTheCoreWorking) {
  CompatHarness harness;
  auto setup = fake_setup(harness);
  setup.limits.command = 300ms;
  auto& client = harness.start(std::move(setup));
  ASSERT_TRUE(harness.call("echo"));
  // Taken while the core runs. A call that times out waiting for its answer only removes its own
  // id from the waiting calls and does not fail the link, so the pid must not change.
  const pid_t pid = client.pid();
  auto late = harness.call("never");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), std::string(host::link::kOperationTimedOut) +
                              std::string(host::link::kDeadlineExceeded));
  EXPECT_EQ(client.pid(), pid);
  // A named command keeps its own, longer limit.
  auto slow = harness.call("wait", json::object{{"ms", 200}});
  EXPECT_TRUE(slow) << slow.error();
}

TEST(ClientFailures, StartFailuresNameTheirCause) {
  test_support::TempDir scratch;
  // An ordinary file used below as the parent of a data directory, so that the folder cannot be
  // created.
  test_support::write_file(scratch / "plain-file", "x");
  test_support::write_file(scratch / "not-a-program", "x");
  struct Case {
    std::string binary, data_dir, error_start;
  };
  // Each case breaks one thing: no binary, a file that cannot be run, a path that does not exist,
  // and a working fake with an impossible data directory. Only the start of the error is compared,
  // because text from the system may follow it.
  const std::vector<Case> cases = {
      {"", (scratch / "a").string(),
       std::string(host::link::kStartFailed) + std::string(host::link::kNoCore)},
      {(scratch / "not-a-program").string(), (scratch / "b").string(),
       std::string(host::link::kStartFailed) + std::string(host::link::kSpawnFailed)},
      {(scratch / "missing").string(), (scratch / "c").string(),
       std::string(host::link::kStartFailed) + std::string(host::link::kSpawnFailed)},
      {KESTROVE_FAKE_CORE_EXE, (scratch / "plain-file" / "data").string(),
       std::string(host::link::kStartFailed) + (scratch / "plain-file" / "data").string() + ": "},
  };
  for (const auto& c : cases) {
    CompatHarness harness;
    auto setup = harness.setup(c.binary);
    setup.data_dir = c.data_dir;
    auto& client = harness.start(std::move(setup));
    auto answer = harness.call("echo");
    ASSERT_FALSE(answer) << c.binary;
    EXPECT_TRUE(starts_with(answer.error(), c.error_start)) << answer.error();
    // An attempt that never yields a process is not counted as a start.
    EXPECT_EQ(client.starts(), 0u);
  }
}

// The core hears of its host, and of nothing a stray variable would say.
TEST(ClientStart, TheCoreGetsItsFolderItsHostAndOnlyItsStandardStreams) {
  ::setenv("KESTROVE_LEGACY_GUI", "1", 1);
  ::setenv("KESTROVE_HOST_EXE", "/stray/host", 1);
  ::setenv("KESTROVE_HOST_PID", "1", 1);
  struct Case {
    std::optional<std::string> own;
    std::optional<std::string> canonical;
    std::optional<std::string> reported;  // nothing: no host variables at all
  };
  // The canonical path is reported only when it is absolute and lies in the folder of the host's
  // own executable. The folder check sees through `./sub/..`, but the path is handed over as
  // written. Another folder or a relative path falls back to the own path, and with no own path
  // nothing is reported at all.
  const std::vector<Case> cases = {
      {"/opt/kestrove/kestrove-quon", std::nullopt, "/opt/kestrove/kestrove-quon"},
      {"/opt/kestrove/kestrove-quon", "/opt/kestrove/vantlock", "/opt/kestrove/vantlock"},
      {"/opt/kestrove/kestrove-quon", "/opt/kestrove/./sub/../vantlock",
       "/opt/kestrove/./sub/../vantlock"},
      {"/opt/kestrove/kestrove-quon", "/elsewhere/vantlock", "/opt/kestrove/kestrove-quon"},
      {"/opt/kestrove/kestrove-quon", "opt/kestrove/vantlock", "/opt/kestrove/kestrove-quon"},
      {std::nullopt, "/opt/kestrove/vantlock", std::nullopt},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole test process, so each case sets or clears the variable
    // before its core starts; otherwise the value of the case before would leak in.
    if (c.canonical)
      ::setenv("KESTROVE_CANONICAL_HOST_EXE", c.canonical->c_str(), 1);
    else
      ::unsetenv("KESTROVE_CANONICAL_HOST_EXE");
    CompatHarness harness;
    auto setup = fake_setup(harness);
    setup.host_exe = c.own;
    harness.start(std::move(setup));
    auto answer = harness.call("env");
    ASSERT_TRUE(answer) << answer.error();
    auto seen = base::parse(*answer);
    ASSERT_TRUE(seen);
    // Refers into `seen`, which must therefore outlive it.
    const json::value& env = *json::member(*seen, "env");
    EXPECT_EQ(json::text_member(*seen, "cwd"), harness.data_dir().string());
    EXPECT_EQ(json::text_member(env, "KESTROVE_CORE_DATA_DIR"), harness.data_dir().string());
    EXPECT_FALSE(json::member(env, "KESTROVE_LEGACY_GUI"));
    EXPECT_EQ(json::text_member(env, "KESTROVE_HOST_EXE"), c.reported);
    // The host is this test process, so its own pid is expected and not the stray 1. When the host
    // is unknown the variable must be missing altogether, which an empty optional stands for.
    EXPECT_EQ(json::text_member(env, "KESTROVE_HOST_PID"),
              c.reported ? std::optional<std::string>(std::to_string(::getpid())) : std::nullopt);
    // Any further descriptor here would be one the host let the core inherit.
    EXPECT_EQ(json::compact(*json::member(*seen, "fds")), "[0,1,2]");
  }
  ::unsetenv("KESTROVE_LEGACY_GUI");
  ::unsetenv("KESTROVE_HOST_EXE");
  ::unsetenv("KESTROVE_HOST_PID");
  ::unsetenv("KESTROVE_CANONICAL_HOST_EXE");
}

// A child the host starts by other means must not keep the core's input
// open: closing it has to reach the core.
TEST(ClientStart, ClosingTheInputReachesTheCoreWhateverElseTheHostStarted) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  // The core's input must already be open when the shell below is started, or there would be
  // nothing for it to inherit.
  ASSERT_TRUE(harness.call("echo"));
  // The shell returns at once and leaves a process that lives 4 s, longer than the 3 s deadline of
  // the close. Had it inherited the input, the core would not see it end in time.
  ASSERT_EQ(std::system("sleep 4 </dev/null >/dev/null 2>&1 &"), 0);
  const auto asked = Clock::now();
  auto closed = harness.run(client.close(Clock::now() + 3s));
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_LT(Clock::now() - asked, 2s);
}

TEST(ClientIdle, AQuietCoreIsReleasedUnlessADialogOrItsOwnWorkKeepsIt) {
  CompatHarness harness;
  auto setup = fake_setup(harness);
  setup.limits.idle = 200ms;
  auto& client = harness.start(std::move(setup));
  ASSERT_TRUE(harness.call("echo"));
  // The finished call armed the idle timer, and nothing else has to happen for the core to go.
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }, 3s));

  // An open dialog keeps the core; closing it arms a fresh quiet spell.
  ASSERT_TRUE(harness.call("echo"));
  client.retain_dialog(true);
  // Three times the idle limit, so a timer that ignored the dialog would have fired by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(client.pid(), 0);
  // The action can be empty because the open dialog makes `offline` refuse before it would run.
  auto busy = harness.run(client.offline(host::link::kNoDeadline, {}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), host::link::kErrBusy);
  auto kept = harness.run(client.can_release(host::link::kNoDeadline));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  client.retain_dialog(false);
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }, 3s));
  EXPECT_EQ(client.starts(), 2u);
  // Each core heard the preface, the call and one release question: while
  // the dialog was open nothing even asked.
  EXPECT_EQ(received(harness).size(), 6u);
}

TEST(ClientIdle, ACoreThatSaysItIsBusyStaysUntilTheNextCall) {
  CompatHarness harness;
  auto setup = fake_setup(harness, {"--busy"});
  setup.limits.idle = 200ms;
  auto& client = harness.start(std::move(setup));
  ASSERT_TRUE(harness.call("echo"));
  const pid_t pid = client.pid();
  // Counts the release questions in the whole log; each comparison adds 0 or 1.
  auto asked = [&] {
    int questions = 0;
    for (const auto& frame : received(harness))
      questions += json::text_member(frame, "command") == "__can_release";
    return questions;
  };
  ASSERT_TRUE(eventually([&] { return asked() == 1; }, 3s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(asked(), 1);  // not asked again by itself
  EXPECT_EQ(client.pid(), pid);
  // `offline` puts the release question to the core itself, which makes it the second one.
  auto busy = harness.run(client.offline(host::link::kNoDeadline, {}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), host::link::kErrBusy);
  ASSERT_TRUE(harness.call("echo"));
  // One question from the first quiet spell, one from `offline`, and one from the quiet spell that
  // the last echo armed: three in all.
  ASSERT_TRUE(eventually([&] { return asked() == 3; }, 3s));
  EXPECT_EQ(client.pid(), pid);
}

TEST(ClientGate, HostSideChangesAndExitWaitForCallsInFlight) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness));
  auto long_call = harness.start_call("wait", json::object{{"ms", 1500}});
  // The preface and the `wait` request have been read, so the call now holds the gate that
  // `offline` and the exit need.
  ASSERT_TRUE(eventually([&] { return received(harness).size() == 2; }));

  const auto asked = Clock::now();
  // Even without a deadline this must not queue behind the 1500 ms call; the time check below
  // separates a refusal from a wait.
  auto busy = harness.run(client.offline(host::link::kNoDeadline, {}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), host::link::kErrBusy);
  EXPECT_LT(Clock::now() - asked, 200ms);

  // Unlike `offline`, the exit waits for the gate, but only until its deadline. Having failed, it
  // must leave the core and the running call alone, which the last two checks show.
  auto exit = harness.run(client.close_for_exit(Clock::now() + 300ms));
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error(), host::link::kDeadlineExceeded);
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_TRUE(long_call.get());
  EXPECT_NE(client.pid(), 0);
}

TEST(ClientExit, APreparedUpdateStartsACoreOnlyToTellIt) {
  CompatHarness harness;
  // The fake lingers after its input ends, so a failed core is still there
  // when the exit comes.
  auto& client = harness.start(fake_setup(harness, {"--linger"}));
  // Nothing waits: nothing is started.
  ASSERT_TRUE(harness.run(client.close_for_exit(Clock::now() + 10s)));
  EXPECT_EQ(client.starts(), 0u);

  std::filesystem::create_directories(harness.data_dir() / "software-updates");
  // The presence of this file is what makes the exit start a core, as the call before it started
  // none.
  test_support::write_file(harness.data_dir() / "software-updates" / "ready.json", "{}");
  auto closed = harness.run(client.close_for_exit(Clock::now() + 10s));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(client.starts(), 1u);
  EXPECT_EQ(client.pid(), 0);
  auto frames = received(harness);
  // The core started for the exit reads the focus preface and then the exit notice, and no other
  // request.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(json::text_member(frames[1], "command"), "__prepare_exit");

  // A core whose link failed is told nothing, update or not.
  ASSERT_TRUE(harness.call("echo"));
  ASSERT_FALSE(
      harness.call("lines", lines({R"({"error":"Invalid request","type":"protocol-error"})"})));
  // The failed core must still be running here; if it had already gone, the exit would not meet a
  // core with a broken link.
  ASSERT_NE(client.pid(), 0);
  ASSERT_TRUE(harness.run(client.close_for_exit(Clock::now() + 10s)));
  // The two earlier frames plus the preface, the echo and `lines` make five. A sixth would be an
  // exit notice sent over the failed link.
  EXPECT_EQ(received(harness).size(), 5u);
  // The update file is still in place, yet the exit does not start a third core to announce
  // itself.
  EXPECT_EQ(client.starts(), 2u);
}

// The one test that waits the real 12 s.
TEST(ClientLimits, ACoreThatNeverSaysReadyIsGivenUpAfterTwelveSeconds) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness, {"--silent"}));
  const auto asked = Clock::now();
  auto answer = harness.call("echo");
  const auto waited = Clock::now() - asked;
  ASSERT_FALSE(answer);
  // The sentences run from the outside in: the operation timed out, while waiting for ready,
  // because the deadline passed.
  EXPECT_EQ(answer.error(), std::string(host::link::kOperationTimedOut) +
                                std::string(host::link::kReadyTimedOut) +
                                std::string(host::link::kDeadlineExceeded));
  EXPECT_GE(waited, 12s);
  EXPECT_LT(waited, 14s);
  // The silent core was let go; the next call starts another.
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }, 5s));
  // This core is silent too, so the outcome is ignored and only the start counts. The short
  // deadline ends the call early, and because it is below the start limit the call does not give
  // the slow core up.
  auto again = harness.spawn(client.call(Clock::now() + 500ms, "echo"));
  (void)again.get();
  EXPECT_EQ(client.starts(), 2u);
}

// The one test that waits the real 5 s.
TEST(ClientLimits, ACoreThatStopsReadingFailsTheWriteAfterFiveSeconds) {
  CompatHarness harness;
  auto& client = harness.start(fake_setup(harness, {"--deaf"}));
  const auto asked = Clock::now();
  // More than the pipe holds, so the write has to wait for a reader.
  auto answer = harness.call("echo", json::object{{"x", std::string(512 * 1024, 'x')}});
  const auto waited = Clock::now() - asked;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(host::link::kOperationTimedOut) +
                                std::string(host::link::kSendFailed) +
                                std::string(host::link::kDeadlineExceeded));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
  ASSERT_TRUE(eventually([&] { return client.pid() == 0; }, 5s));
  // Only the new start matters here. A focus command sent as a call goes out without a preface in
  // front of it.
  auto again = harness.spawn(client.call(Clock::now() + 500ms, "__set_focus"));
  (void)again.get();
  EXPECT_EQ(client.starts(), 2u);
}

}  // namespace

}  // namespace host::link
