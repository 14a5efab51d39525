// host-probe as tests and later tools use it: one call, or a script of
// operations on standard input.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "host/link/sentences.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

using test_support::CoreLaunch;
using test_support::CoreProcess;

// The status stays -1 until the process has been waited for, so a run cut short cannot pass for
// exit code 0.
struct ProbeRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Starts the probe, feeds it the whole input, closes its input and collects its output up to the
// end. Closing happens even without input, so a probe that reads a script sees its end instead of
// waiting for more.
ProbeRun run_probe(std::vector<std::string> args, std::string input = {},
                   std::filesystem::path working_dir = {}) {
  CoreLaunch launch{std::move(args), {}, std::move(working_dir)};
  CoreProcess probe(KESTROVE_HOST_PROBE_EXE, launch);
  if (!input.empty()) probe.write(input);
  probe.close_input();
  // The output is drained before the wait: a probe blocked on a full pipe would never exit, and
  // the wait would never return.
  ProbeRun run;
  while (auto line = probe.read_line()) run.lines.push_back(*line);
  run.status = probe.wait();
  return run;
}

// A line that is not JSON comes back as a JSON string of itself, so a failed comparison can show
// what was printed.
json::value parsed(const std::string& line) {
  auto value = base::parse(line);
  return value ? *value : json::value(line);
}

// Exit codes: 0 for a result, 1 for an error answer, 2 for a command line that cannot be used. The
// first two print exactly one line; the last prints none, which the cases mark with an empty
// expected line.
TEST(HostProbe, CallPrintsOneLineAndExitsByOutcome) {
  test_support::TempDir home;
  const std::string data = (home / "data").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // The four cases with status 2 are a missing data directory, a missing command name, arguments
  // that are not JSON and an unknown operation.
  const std::vector<Case> cases = {
      {{"--data-dir", data, "--core", KESTROVE_CORE_EXE, "call", "__capabilities"},
       0,
       R"({"result":{"backend":"kestrove-quon-core","version":"0.6.22","windowless":true}})"},
      {{"--data-dir", data, "--core", KESTROVE_CORE_EXE, "call", "x", R"({"a":1})"},
       1,
       R"({"error":"Unknown command: x"})"},
      {{"--data-dir", data, "--core", KESTROVE_FAKE_CORE_EXE, "call", "never_answered_by_null"},
       0,
       R"({"result":null})"},
      {{"--core", KESTROVE_CORE_EXE, "call", "__capabilities"}, 2, ""},
      {{"--data-dir", data, "--core", KESTROVE_CORE_EXE, "call"}, 2, ""},
      {{"--data-dir", data, "--core", KESTROVE_CORE_EXE, "call", "x", "{bad"}, 2, ""},
      {{"--data-dir", data, "--core", KESTROVE_CORE_EXE, "dance"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto run = run_probe(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    if (c.line.empty())
      EXPECT_TRUE(run.lines.empty()) << c.args.back();
    else
      EXPECT_EQ(run.lines, std::vector<std::string>{c.line}) << c.args.back();
  }
}

TEST(HostProbe, InvokeAndLegacyGoThroughTheCommandService) {
  test_support::TempDir home;
  const std::string data = (home / "data").string();
  const std::vector<std::string> base = {"--data-dir", data, "--core", KESTROVE_CORE_EXE};
  // Copies the shared options before appending, so one run's arguments do not leak into the next.
  auto with = [&base](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto listed = run_probe(with({"invoke", "instance_list"}));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.lines, std::vector<std::string>{R"({"result":{"instances":[],"running":[]}})"});
  auto unknown = run_probe(with({"invoke", "no_such_command", "{}"}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.lines,
            std::vector<std::string>{R"({"error":"Unknown command: no_such_command"})"});
  // The data directory is new, so this list is answered without any earlier fetch and still has
  // the schema 2 form.
  auto legacy = run_probe(with({"legacy", "versions_cached"}));
  ASSERT_EQ(legacy.lines.size(), 1u);
  EXPECT_EQ(json::int_member(*json::member(parsed(legacy.lines[0]), "result"), "schema"), 2);

  // The sleep stands before "stats" so that the two commands have had time to finish and be
  // counted. Ids need not rise: 4 comes before 3 here.
  const std::string script =
      R"({"id":1,"op":"invoke","command":"add_offline_account","arguments":{"name":"Probe_Player"}}
{"id":2,"op":"legacy","command":"instance_list"}
{"id":4,"op":"sleep","ms":500}
{"id":3,"op":"stats"}
)";
  auto run = run_probe(with({"script"}), script);
  ASSERT_EQ(run.status, 0);
  std::map<std::int64_t, json::value> answers;
  for (const auto& line : run.lines) {
    auto value = parsed(line);
    // Only lines with both an id and a result are kept, so an operation that failed shows up as a
    // missing answer in the size check below.
    if (auto id = json::int_member(value, "id"); id && json::member(value, "result"))
      answers[*id] = *json::member(value, "result");
  }
  ASSERT_EQ(answers.size(), 4u) << run.lines.size();
  EXPECT_EQ(json::text_member(answers[1], "player_name"), "Probe_Player");
  EXPECT_EQ(json::compact(answers[2]), R"({"instances":[],"running":[]})");
  // Both the account and the instance command were answered by the host, and the zero starts below
  // show that the core process was not needed for either.
  EXPECT_EQ(json::int_member(answers[3], "host_calls"), 2);
  EXPECT_EQ(json::int_member(answers[3], "starts"), 0);
}

TEST(HostProbe, PathsAreMadeAbsoluteAndTheHostExecutableCanBeNamed) {
  test_support::TempDir home;
  std::filesystem::create_directories(home / "bin");
  // The copy gives the test a core that can be named by a path relative to the probe's working
  // directory.
  std::filesystem::copy_file(KESTROVE_FAKE_CORE_EXE, home / "bin" / "core");
  std::filesystem::permissions(home / "bin" / "core", std::filesystem::perms::owner_all);
  // All three paths are relative to the temporary directory. The core reports the data directory
  // as its own working directory, where "bin/core" would no longer resolve, so paths have to be
  // made absolute first. "app/quon" is never created: the host executable is passed on by name.
  auto run = run_probe(
      {"--data-dir", "data", "--core", "bin/core", "--host-exe", "app/quon", "call", "env"}, {},
      home.path());
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  auto answer = parsed(run.lines[0]);
  const json::value* result = json::member(answer, "result");
  ASSERT_TRUE(result) << run.lines[0];
  EXPECT_EQ(json::text_member(*result, "cwd"), (home / "data").string());
  const json::value* env = json::member(*result, "env");
  ASSERT_TRUE(env);
  EXPECT_EQ(json::text_member(*env, "KESTROVE_CORE_DATA_DIR"), (home / "data").string());
  EXPECT_EQ(json::text_member(*env, "KESTROVE_HOST_EXE"), (home / "app" / "quon").string());
}

TEST(HostProbe, ScriptRunsEachOperationInItsOwnTaskAndAnswersEveryOne) {
  test_support::TempDir home;
  // Operation 4 keeps a call open for 400 ms, so going offline in 6 is refused as busy, while 2
  // was accepted with nothing pending. The 800 ms sleep outlasts that call. The open dialog then
  // makes 10 answer false and 11 busy until 12 closes it. The 300 ms sleep gives the two flood
  // events time to print before the exit.
  const std::string script = R"({"id":1,"op":"can_release"}
{"id":2,"op":"offline"}
{"id":3,"op":"focus","focused":true}
{"id":4,"op":"call","command":"wait","arguments":{"ms":400}}
{"id":5,"op":"call","command":"echo","arguments":{"a":"é"}}
{"id":6,"op":"offline"}
{"id":7,"op":"sleep","ms":800}
{"id":8,"op":"stats"}
{"id":9,"op":"dialog","open":true}
{"id":10,"op":"can_release"}
{"id":11,"op":"offline"}
{"id":12,"op":"dialog","open":false}
{"id":13,"op":"call","command":"flood","arguments":{"count":2,"event":"core-notification","payload":{"n":1}}}
{"id":14,"op":"sleep","ms":300}
{"id":15,"op":"exit"}
{"id":16,"op":"jump"}
)";
  auto run = run_probe(
      {"--data-dir", (home / "data").string(), "--core", KESTROVE_FAKE_CORE_EXE, "script"}, script);
  // A script ends with 0 although some of its operations answer with errors, unlike a single call,
  // where an error gives 1.
  ASSERT_EQ(run.status, 0);
  std::map<std::int64_t, std::string> answers;
  std::vector<std::string> events, order;
  // Lines with an id are answers, the rest events. Answers are kept by id because their order is
  // not fixed, and the order of arrival is recorded apart for the overtaking check.
  for (const auto& line : run.lines) {
    auto value = parsed(line);
    if (auto id = json::int_member(value, "id")) {
      const json::value* result = json::member(value, "result");
      std::string shown = "error: " + std::string(json::text_member(value, "error").value_or("?"));
      if (result) {
        // Works on a copy because the parsed answer is only reachable as const. A process id is
        // replaced only when it is above zero, so a missing process still fails the comparison.
        json::value copy = *result;
        // A process id differs from run to run; that there is one is what counts.
        for (const char* key : {"pid", "compatibility_process_pid"})
          if (json::value* pid = json::member(copy, key); pid && json::as_int(*pid) > 0)
            *pid = "running";
        shown = json::compact(copy);
      }
      answers[*id] = shown;
      order.push_back(std::to_string(*id));
    } else {
      events.push_back(line);
    }
  }
  const std::map<std::int64_t, std::string> expected = {
      {1, "true"},
      {2, "null"},
      {3, "null"},
      {4, "null"},
      {5, "{\"a\":\"é\"}"},
      {6, "error: " + std::string(host::link::kErrBusy)},
      {7, "null"},
      {8, R"({"compatibility_calls":0,"compatibility_process_pid":"running",)"
          R"("compatibility_starts":1,"host_calls":0,"pid":"running",)"
          R"("release_build":false,"renderer":"Quon system WebView with preserved UI",)"
          R"("starts":1})"},
      {9, "null"},
      {10, "false"},
      {11, "error: " + std::string(host::link::kErrBusy)},
      {12, "null"},
      {13, "null"},
      {14, "null"},
      {15, "null"},
      {16, "error: Unknown operation: jump"},
  };
  EXPECT_EQ(answers, expected);
  // The short call overtook the long one.
  EXPECT_LT(std::find(order.begin(), order.end(), "5"), std::find(order.begin(), order.end(), "4"));
  // Two equal events, as the flood was asked for a count of 2 with one fixed payload.
  const std::vector<std::string> expected_events(
      2, R"({"event":"core-notification","payload":{"n":1}})");
  EXPECT_EQ(events, expected_events);
}

TEST(HostProbe, AFloodAgainstAHeldHookBreaksTheLinkAndTheQueuedEventsStillPrint) {
  test_support::TempDir home;
  // The flood's "$N" comes out as the event's index, which makes gaps and swaps visible. Holding
  // 400 events for 5 ms apiece would take 2 s, so the 3 s sleep leaves room for the queue to
  // empty. The echo afterwards shows that calls work again once the link has broken.
  const std::string script = R"({"id":1,"op":"hold_events","ms":5}
{"id":2,"op":"call","command":"flood","arguments":{"count":400,"payload":"$N"}}
{"id":3,"op":"sleep","ms":3000}
{"id":4,"op":"call","command":"echo","arguments":1}
)";
  auto run = run_probe(
      {"--data-dir", (home / "data").string(), "--core", KESTROVE_FAKE_CORE_EXE, "script"}, script);
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> events, answers;
  for (const auto& line : run.lines)
    (line.starts_with(R"({"event":)") ? events : answers).push_back(line);
  // Every event accepted before the refusal prints, in order; the rest of
  // the flood never does.
  EXPECT_GE(events.size(), 256u);
  // Fewer than 400 proves that the flood was cut off; all 400 would mean that nothing was refused.
  EXPECT_LT(events.size(), 400u);
  // Event i must carry payload i, so the printed events are an unbroken run from 0. The assertion
  // stops at the first gap, which would otherwise repeat for each later event.
  for (std::size_t i = 0; i < events.size(); ++i)
    ASSERT_EQ(events[i],
              R"({"event":"core-notification","payload":")" + std::to_string(i) + R"("})");
  const std::vector<std::string> expected = {
      R"({"id":1,"result":null})",
      R"({"id":2,"error":)" + json::quoted(host::link::kEventsTooSlow) + "}",
      R"({"id":3,"result":null})",
      R"({"id":4,"result":1})",
  };
  // Compared as a list, so the answers must also arrive in script order.
  EXPECT_EQ(answers, expected);
}

}  // namespace

}  // namespace engine
