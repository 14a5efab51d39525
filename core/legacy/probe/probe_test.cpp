// The legacy window's page door driven through the windowless probe: the
// bytes a page gets for known and unknown names, bad keys and types, the
// order of answers, the calling window, and the context.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/strict_json.h"
#include "core/net/allow_list.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace {

using test_support::CoreLaunch;
using test_support::CoreProcess;

// One temporary home for each test. Tests declare it before any CoreProcess they start, so the
// process object is destroyed first and the directory last.
struct Probe {
  test_support::TempDir home;

  // Options must come before the operation, since the probe stops reading options at the first
  // word it doesn't know. Putting --data-dir first lets a test pass further options too:
  // {"--window", "other", "call", "instance_list"} still parses, while an option after "call"
  // would be taken as its command or payload.
  CoreLaunch launch(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--data-dir", (home / "data").string()};
    all.insert(all.end(), args.begin(), args.end());
    return {.args = all,
            .env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                    {"HOME", home.path().string()},
                    {"KESTROVE_PREVIEW_DATA_DIR", std::nullopt}},
            .working_dir = home.path()};
  }
  // Suits operations that need no input, "call" and "context". Tests of "script" start a
  // CoreProcess from launch() instead, so that they can write lines and read the replies.
  test_support::CoreRun run(std::vector<std::string> args) const {
    return test_support::run_to_end(KESTROVE_LEGACY_PROBE_EXE, launch(std::move(args)));
  }
};

// The error is itself JSON text, hence the quotes inside the line. The name is put in unescaped,
// so this fits only names that JSON would not escape.
std::string not_found(std::string_view name) {
  return "err \"Command " + std::string(name) + " not found\"\n";
}

TEST(LegacyProbe, AnswersOneCallWithThePagesBytes) {
  Probe probe;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // An "err" answer still exits with 0, because the probe asks for exit code 0 after printing
  // either kind of answer. Status 2 is for the usage errors: no command, a payload that doesn't
  // parse, an unknown operation. The "other" row sends a command that window "main" gets answered,
  // and expects the same words as for an unknown name.
  const std::vector<Case> cases = {
      {{"call", "instance_list"}, 0, "ok {\"instances\":[],\"running\":[]}\n"},
      {{"call", "stop_instance", R"({"id":"x","extra":1})"}, 0, "err \"这个实例没有运行\"\n"},
      {{"call", "open_login_page"}, 0, ""},  // only the status is checked
      {{"call", "OPEN_LOGIN_PAGE"}, 0, not_found("OPEN_LOGIN_PAGE")},
      {{"call", "__capabilities"}, 0, not_found("__capabilities")},
      {{"--window", "other", "call", "instance_list"}, 0, not_found("instance_list")},
      {{"call"}, 2, ""},
      {{"call", "instance_list", "{not json"}, 2, ""},
      {{"nothing"}, 2, ""},
  };
  // The cases run one after another in the same data directory, so whatever one run saves is there
  // for the next.
  for (const Case& c : cases) {
    auto run = probe.run(c.args);
    std::string label = c.args.back();
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.error;
    // An empty expectation means the output is not compared, not that it must be empty.
    if (!c.output.empty()) {
      EXPECT_EQ(run.output, c.output) << label;
    }
    if (c.status == 2) {
      EXPECT_NE(run.error.find("usage: legacy-probe"), std::string::npos);
    }
  }
}

TEST(LegacyProbe, ScriptAnswersTheFramesEdgeCasesAndKeepsSyncCallsInOrder) {
  Probe probe;
  CoreProcess process(KESTROVE_LEGACY_PROBE_EXE, probe.launch({"script"}));
  // Expected for an empty object and for an array alike: a payload that is no object counts as one
  // without the key.
  const std::string missing_id =
      "invalid args `id` for command `stop_instance`: command stop_instance missing required key "
      "id";
  struct Call {
    std::string line;
    std::string answer;  // the "ok"/"err" member, compact
  };
  const std::string u32 = "invalid value: expected an unsigned 32-bit integer";
  // The number is pasted in as raw text, so values that no unsigned 32-bit variable could hold
  // still reach the probe. For "1.5" the line ends in "memoryMb":1.5}}.
  auto update = [](std::string memory) {
    return R"({"call":"update_instance","payload":{"id":"none","name":"n","memoryMb":)" + memory +
           "}}";
  };
  // The message does not quote the value sent, so the argument is left unread and every bad number
  // expects the same text.
  auto u32_error = [&](std::string) {
    return "\"err\":" +
           json::quoted("invalid args `memoryMb` for command `update_instance`: " + u32);
  };
  // A row's position is the number the probe gives its call, as it counts calls from 0 in input
  // order. The checks below name rows 0 to 4, 16, 17 and 19 directly, so a row added before them
  // shifts those numbers. An empty answer leaves the text uncompared in the loop over all rows.
  // 4294967296 is 2^32, one more than the largest value accepted.
  const std::vector<Call> calls = {
      {R"({"call":"stop_instance","payload":{}})", "\"err\":" + json::quoted(missing_id)},
      {R"({"call":"stop_instance","payload":[]})", "\"err\":" + json::quoted(missing_id)},
      {R"({"call":"stop_instance","payload":{"id":5}})",
       "\"err\":" + json::quoted("invalid args `id` for command `stop_instance`: invalid type: "
                                 "expected a string")},
      {R"({"call":"stop_instance","payload":{"id":null}})",
       "\"err\":" + json::quoted("invalid args `id` for command `stop_instance`: invalid type: "
                                 "expected a string")},
      {R"({"call":"instance_list"})", R"("ok":{"instances":[],"running":[]})"},
      {R"({"call":"abcdefg"})", "\"err\":\"Command abcdefg not found\""},
      {R"({"call":")" + std::string(24, 'a') + "\"}",
       "\"err\":\"Command " + std::string(24, 'a') + " not found\""},
      {R"({"call":")" + std::string(27, 'a') + "\"}",
       "\"err\":\"Command " + std::string(27, 'a') + " not found\""},
      {R"({"call":"snapshot "})", "\"err\":\"Command snapshot  not found\""},
      {R"({"call":"open_product_websit"})", "\"err\":\"Command open_product_websit not found\""},
      {R"({"call":"__host_dialog_state"})", "\"err\":\"Command __host_dialog_state not found\""},
      {R"({"call":"__can_release"})", "\"err\":\"Command __can_release not found\""},
      // camelCase only: the snake_case member is not looked at.
      {R"({"call":"update_instance","payload":{"id":"none","name":"n","memory_mb":1024}})",
       "\"err\":" + json::quoted("invalid args `memoryMb` for command `update_instance`: command "
                                 "update_instance missing required key memoryMb")},
      {update("-1"), u32_error("-1")},
      {update("4294967296"), u32_error("4294967296")},
      {update("1.5"), u32_error("1.5")},
      // An optional argument sent as null is the same as leaving it out.
      {R"({"call":"update_instance","payload":{"id":"none","name":"n","memoryMb":0,"autoVantlockGame":null}})",
       ""},
      {R"({"call":"update_instance","payload":{"id":"none","name":"n","memoryMb":0}})", ""},
      // An async command's argument error comes from its task, worded alike.
      {R"({"call":"delete_instance","payload":{}})",
       "\"err\":" + json::quoted("invalid args `id` for command `delete_instance`: command "
                                 "delete_instance missing required key id")},
      {R"({"call":"versions_cached"})", ""},
      // Its status also goes to the pages as an event.
      {R"({"call":"software_update_state"})", ""},
  };
  for (const Call& call : calls) ASSERT_TRUE(process.send(call.line));
  // The probe exits once its input has ended and every call is answered. With the input left open,
  // the reading loop below would never see the end of the output.
  process.close_input();

  // An empty slot means not answered yet. That works because a stored answer begins with "ok": or
  // "err": and so is never empty.
  std::vector<std::string> answers(calls.size());
  std::vector<std::size_t> order;
  std::set<std::string> events;
  while (auto line = process.read_line()) {
    auto frame = base::parse(*line);
    ASSERT_TRUE(frame) << *line;
    // Events arrive between answers and carry no "n", so they are taken out before the number is
    // required.
    if (auto event = json::text_member(*frame, "event")) {
      EXPECT_TRUE(json::member(*frame, "payload")) << *line;
      events.insert(std::string(*event));
      continue;
    }
    auto n = json::uint_member(*frame, "n");
    ASSERT_TRUE(n && *n < calls.size()) << *line;
    ASSERT_TRUE(answers[*n].empty()) << "answered twice: " << *line;
    // The answer is cut from the raw line instead of being rebuilt from the parsed frame, so the
    // comparison covers exact bytes, spacing and member order included. From {"n":4,"ok":{...}}
    // the 7-character prefix and the closing brace are dropped, leaving "ok":{...}.
    const std::string prefix = "{\"n\":" + std::to_string(*n) + ",";
    ASSERT_TRUE(line->starts_with(prefix)) << *line;
    answers[*n] = line->substr(prefix.size(), line->size() - prefix.size() - 1);
    order.push_back(*n);
  }
  EXPECT_EQ(process.wait(), 0) << process.error_output();
  // Together with the range and the answered-twice checks, this proves that each call got exactly
  // one answer.
  ASSERT_EQ(order.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!calls[i].answer.empty()) {
      EXPECT_EQ(answers[i], calls[i].answer) << calls[i].line;
    }
  // Rows 16 and 17 differ only in the null member. Their text is not pinned, just that both fail
  // with the same error.
  EXPECT_EQ(answers[16], answers[17]);
  EXPECT_TRUE(answers[16].starts_with("\"err\":")) << answers[16];

  // The sync calls (stop_instance, instance_list, versions_cached) answer
  // in the order they came.
  std::vector<std::size_t> sync_order;
  // Only the order among these rows is checked. Answers of asynchronous commands such as
  // delete_instance may fall anywhere between them.
  for (std::size_t n : order)
    if (n <= 4 || n == 19) sync_order.push_back(n);
  EXPECT_EQ(sync_order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 19}));
  EXPECT_TRUE(events.contains("software-update-state"));
}

TEST(LegacyProbe, AFailedSetupPrintsItsTextAndExitsWithOneSavingNothing) {
  Probe probe;
  std::filesystem::create_directories(probe.home / "data");
  // Not valid JSON, so the state cannot be loaded from it.
  test_support::write_file(probe.home / "data" / "state.json", "{broken");
  auto run = probe.run({"call", "instance_list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  // Only the fixed start is compared; the details after the colon are left open.
  EXPECT_TRUE(run.error.starts_with("配置损坏。请保留 state.json 并从备份恢复：")) << run.error;
  // The message asks the user to keep state.json and restore from a backup, so the damaged file
  // must survive byte for byte.
  EXPECT_EQ(test_support::read_file(probe.home / "data" / "state.json"), "{broken");
}

// Data directories the shared state cannot be opened in: the setup's
// sentence, status 1, no call answered and nothing written.
TEST(LegacyProbe, ADataDirectoryThatCannotBeOpenedFailsTheSetup) {
  // Two obstacles: "plain" is a file, so a path below it fails with ENOTDIR, and "data/state.json"
  // is a directory, so reading it as a file fails with EISDIR.
  Probe probe;
  test_support::write_file(probe.home / "plain", "a file");
  std::filesystem::create_directories(probe.home / "data" / "state.json");
  struct Case {
    std::filesystem::path data_dir;
    int error_number;
  };
  for (const Case& c :
       {Case{probe.home / "plain" / "data", ENOTDIR}, Case{probe.home / "data", EISDIR}}) {
    // Built by hand because Probe::launch always names home/data as the data directory, and the
    // first case needs another.
    auto run = test_support::run_to_end(
        KESTROVE_LEGACY_PROBE_EXE,
        {.args = {"--data-dir", c.data_dir.string(), "call", "instance_list"},
         .env = {{"XDG_CONFIG_HOME", (probe.home / "config").string()},
                 {"KESTROVE_PREVIEW_DATA_DIR", std::nullopt}},
         .working_dir = probe.home.path()});
    EXPECT_EQ(run.status, 1) << c.data_dir;
    EXPECT_EQ(run.output, "") << c.data_dir;
    // The whole error output is compared: the system's text for the error and a newline, with
    // nothing before or after.
    EXPECT_EQ(run.error, base::os_error_text(c.error_number) + "\n") << c.data_dir;
  }
  EXPECT_EQ(test_support::read_file(probe.home / "plain"), "a file");
  EXPECT_TRUE(std::filesystem::is_empty(probe.home / "data" / "state.json"));
  EXPECT_FALSE(std::filesystem::exists(probe.home / "config"));
}

TEST(LegacyProbe, ATerminationSignalIsAnExitRequestWithCodeZero) {
  Probe probe;
  CoreProcess process(KESTROVE_LEGACY_PROBE_EXE, probe.launch({"script"}));
  ASSERT_TRUE(process.send(R"({"call":"instance_list"})"));
  // Waiting for the answer makes sure the main loop is running before the signal is sent. The
  // input stays open, so the exit cannot come from the script having ended, and SIGTERM's default
  // action would not give status 0.
  ASSERT_TRUE(process.read_line());
  ::kill(process.pid(), SIGTERM);
  EXPECT_EQ(process.wait(), 0) << process.error_output();
  EXPECT_TRUE(std::filesystem::exists(probe.home / "data" / "state.json"));
}

TEST(LegacyProbe, AnAsyncCommandReachesTheServicesTheTestEndpointsName) {
  Probe probe;
  auto hosts = net::allowed_hosts();
  // One fake server answers for every host on the allow list, though only the version manifest
  // gets a route.
  test_support::HttpsFake fake(std::vector<std::string>(hosts.begin(), hosts.end()));
  test_support::FakeRoute manifest;
  manifest.body =
      R"({"latest":{"release":"1.21.1"},"versions":[{"id":"1.21.1","type":"release"}]})";
  fake.route(std::string(net::kGameMetadataHost), "/mc/game/version_manifest_v2.json", manifest);
  test_support::TestEndpoints endpoints(fake);
  auto run = probe.run({"call", "versions"});
  ASSERT_EQ(run.status, 0) << run.error;
  ASSERT_TRUE(run.output.starts_with("ok ")) << run.output;
  // Skips the three characters of "ok " and parses the rest.
  auto answer = base::parse(std::string_view(run.output).substr(3));
  ASSERT_TRUE(answer) << run.output;
  // The manifest served has an object under "latest", while the answer has plain text there, so
  // this also shows that the manifest is not passed through unchanged.
  EXPECT_EQ(json::text_member(*answer, "latest"), "1.21.1");
}

// The setup starts the background mod-update check as the windowless core
// does: a modded instance with a newer version in the catalogue is
// announced to the page, and the page's mod list then shows the update.
TEST(LegacyProbe, TheModUpdateCheckAnnouncesANewerVersionToThePage) {
  Probe probe;
  const std::string modded = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::filesystem::path data = probe.home / "data";
  const std::filesystem::path game_dir = probe.home / "game";
  {
    // Lives only in this block, so the state is destroyed before the probe opens the same
    // directory.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = modded,
                              .name = "Modded",
                              .version = "1.20.1",
                              .loader = "fabric",
                              .game_dir = game_dir.string(),
                              .managed = true});
    }));
  }
  test_support::write_file(
      data / "cache/versions/1.20.1/1.20.1.json",
      R"({"id":"1.20.1","libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
  // The same bytes go into the mods folder and into catalogue version v1, so the installed file is
  // v1 and v2 is left as the newer one.
  const std::string old_jar = test_support::zip_bytes({{"fabric.mod.json", R"({"id":"example"})"}});
  test_support::write_file(game_dir / "mods/example.jar", old_jar);
  test_support::FakeCatalogue catalogue;
  catalogue.add(
      {.id = "P1",
       .slug = "example",
       .title = "Example",
       .versions = {{.id = "v1", .files = {{.filename = "example.jar", .content = old_jar}}},
                    {.id = "v2", .files = {{.filename = "example-2.jar", .content = "new"}}}}});

  CoreLaunch launch = probe.launch({"script"});
  launch.env["KESTROVE_TEST_PACING"] = "0.01";
  CoreProcess process(KESTROVE_LEGACY_PROBE_EXE, launch);
  // No call has been sent yet, so the event can only come from work the setup started. Other
  // events are skipped, and the 30 seconds apply to each line, not to the whole wait.
  std::optional<json::value> announced;
  while (!announced) {
    auto line = process.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << process.error_output();
    auto frame = base::parse(*line);
    ASSERT_TRUE(frame) << *line;
    if (json::text_member(*frame, "event") == "instance-mods-updated") announced = *frame;
  }
  // Points into announced, which must stay unchanged while payload is used.
  const json::value* payload = json::member(*announced, "payload");
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::compact(*payload), R"({"id":")" + modded + R"("})");

  // Sent only after the announcement, so the list is asked for once the check has found the update
  // and not in a race with it.
  ASSERT_TRUE(process.send(R"({"call":"instance_mods","payload":{"id":")" + modded + R"("}})"));
  process.close_input();
  std::optional<json::value> answer;
  while (auto line = process.read_line(std::chrono::seconds(30))) {
    auto frame = base::parse(*line);
    ASSERT_TRUE(frame) << *line;
    if (json::member(*frame, "n")) answer = *frame;
  }
  EXPECT_EQ(process.wait(), 0) << process.error_output();
  ASSERT_TRUE(answer);
  // Null when the call failed, since an error frame has no "ok" member. The one jar in the folder
  // must give exactly one entry.
  const json::array* mods = json::array_member(*answer, "ok");
  ASSERT_TRUE(mods && mods->size() == 1) << json::compact(*answer);
  const json::value* update = json::member(mods->front(), "update");
  ASSERT_TRUE(update) << json::compact(*answer);
  EXPECT_EQ(json::compact(*update), R"({"name":"v2","project_id":"P1","version_id":"v2"})");
}

TEST(LegacyProbe, PrintsTheContext) {
  Probe probe;
  // The probe handles "context" before it looks at the data directory, so the --data-dir that
  // Probe adds is accepted but not used.
  auto run = probe.run({"context"});
  ASSERT_EQ(run.status, 0) << run.error;
  auto context = base::parse(run.output);
  ASSERT_TRUE(context) << run.output;
  EXPECT_EQ(json::text_member(*context, "identifier"), "app.vantlock.launcher");
  EXPECT_EQ(json::text_member(*context, "version"), "0.6.22");
  EXPECT_EQ(json::text_member(*context, "product_name"), "Kestrove");
  // "windows" is text, not an array, and only its length in bytes is pinned.
  EXPECT_EQ(json::text_member(*context, "windows")->size(), 244u);
  // The semicolon ends the directive, so the match also shows that connect-src lists these two
  // sources and no more.
  EXPECT_NE(json::text_member(*context, "csp")->find("connect-src ipc: http://bridge.localhost;"),
            std::string::npos);
  ASSERT_TRUE(json::object_member(*context, "updater"));
  const json::array* granted = json::array_member(*context, "granted");
  ASSERT_TRUE(granted);
  // Collected into a set, so the order in which commands are granted doesn't matter. One name that
  // must be there and one that must not are then looked up.
  std::set<std::string> names;
  for (const auto& name : *granted) names.insert(std::string(name.as_string()));
  EXPECT_TRUE(names.contains("plugin:dialog|open"));
  EXPECT_FALSE(names.contains("plugin:notification|notify"));
}

}  // namespace
