// Launching over the core's protocol: the launch options, agents and server
// status commands, and whole launches where the built core starts the fake
// game with the real JDK, reports progress, captures the log and announces
// the end; stops and failures as the host sees them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/game/launch/java_agents.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_ping.h"
#include "core/state/app_state.h"
#include "platform/file_lock.h"
#include "platform/spawn.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/protocol_core.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::CoreLaunch;
using test_support::CoreProcess;
using test_support::read_file;
using test_support::write_file;

namespace {

// Answers one status request on 127.0.0.1 with a fixed status document.
class OneShotStatusServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The socket is
  // listening before the constructor returns, so a client may connect at once, even if the thread
  // has not reached accept yet.
  explicit OneShotStatusServer(std::string status_json) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The document is captured by value because the thread goes on after the constructor's
    // parameter is gone.
    thread_ = std::thread([this, status_json] {
      int client = ::accept(listener_, nullptr, nullptr);
      // Reached without a client when the destructor shuts the listener down; there is nobody to
      // answer then.
      if (client < 0) return;
      char request[512];
      (void)::recv(client, request, sizeof request, 0);
      // A status response is packet id 0, the text's length and the text, and the packet puts the
      // length of all that in front. The 70-byte document used below has a one-byte length, so the
      // body is 72 bytes and the packet 73.
      std::string body = process::varint(0) +
                         process::varint(static_cast<std::int32_t>(status_json.size())) +
                         status_json;
      // MSG_NOSIGNAL keeps a client that has already hung up from ending the whole test process
      // with SIGPIPE.
      std::string packet = process::varint(static_cast<std::int32_t>(body.size())) + body;
      (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The order matters: shutdown wakes an accept that no client came for, join waits for the thread
  // to leave the socket, and only then is the descriptor closed. Closing first could let its
  // number be reused while the thread still used it, and joining first could wait forever.
  ~OneShotStatusServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class GameCommands : public test_support::ProtocolCore {
 protected:
  void SetUp() override {
    {
      // The inner scope lets go of this state before start_core, so the instance is on disk and
      // this process no longer holds the state when the core opens the same directory.
      auto state = state::AppState::create(data_dir);
      ASSERT_TRUE(state) << state.error();
      ASSERT_TRUE((*state)->update_db_blocking([](state::Database& db) {
        state::Instance instance;
        instance.id = "inst-1";
        instance.name = "Test";
        instance.version = "1.20.1";
        instance.loader = "vanilla";
        instance.game_dir = "/games/test";
        db.instances.push_back(instance);
      }));
    }
    start_core();
  }
  // Turns a sentence constant into a JSON string, the form in which the error member of an answer
  // is compared.
  static json::value failure(std::string_view sentence) { return json::value(sentence); }
};

TEST_F(GameCommands, LaunchOptionsAreReadSavedAndChecked) {
  // Nothing has been saved for the instance yet, so the answer has to equal a default-constructed
  // Options written by the same function.
  json::value defaults = ask("instance_launch_options", {{"id", "inst-1"}});
  EXPECT_EQ(at(defaults, "result"),
            json::value(game::launch::options_value(game::launch::Options{})));
  // A literal beside the comparison above: a changed default would alter both sides there and go
  // unnoticed.
  EXPECT_EQ(at(defaults, "result", "garbage_collector"), "auto");
  EXPECT_EQ(at(ask("instance_launch_options", {{"id", "gone"}}), "error"),
            failure(state::kInstanceNotFound));
  EXPECT_EQ(at(ask("instance_launch_options", json::object{}), "error"),
            "Invalid or missing argument: id");

  // The value has the right type but is no accepted collector, so the answer is the collector's
  // own sentence.
  EXPECT_EQ(at(ask("save_launch_options",
                   {{"id", "inst-1"}, {"options", {{"garbage_collector", "ZGC"}}}}),
               "error"),
            failure(game::launch::kCollectorInvalid));
  // A wrong type fails earlier, while the arguments are read, and the error names the whole
  // options argument rather than auto_join.
  EXPECT_EQ(at(ask("save_launch_options", {{"id", "inst-1"}, {"options", {{"auto_join", "yes"}}}}),
               "error"),
            "Invalid or missing argument: options");
  json::value saved = ask(
      "save_launch_options",
      {{"id", "inst-1"}, {"options", {{"window_mode", "maximized"}, {"server_address", " a:1 "}}}});
  // Success is a result member that is present and null. Looking for the key tells this apart from
  // an answer that has no result at all.
  EXPECT_TRUE(saved.is_object() && saved.get_object().contains("result") &&
              saved.get_object().at("result").is_null())
      << saved;
  // Read back through the protocol to show what was stored: the spaces around the address were
  // removed, so " a:1 " became "a:1".
  json::value stored = ask("instance_launch_options", {{"id", "inst-1"}});
  EXPECT_EQ(at(stored, "result", "window_mode"), "maximized");
  EXPECT_EQ(at(stored, "result", "server_address"), "a:1");

  // The name ends in .jar but the content is plain text, so a check of the extension alone would
  // let it through.
  test_support::write_file(home / "notes.jar", "not a jar");
  EXPECT_EQ(
      at(ask("import_java_agent", {{"id", "inst-1"}, {"source", (home / "notes.jar").string()}}),
         "error"),
      failure(game::launch::kNotAJar));
}

TEST_F(GameCommands, ServerStatusAnswersThroughTheProtocol) {
  // An address with a space inside gets the same sentence as a missing one.
  EXPECT_EQ(at(ask("minecraft_server_status", {{"address", "a b"}}), "error"),
            failure(game::launch::kAddressMissing));
  // The description carries a colour code and a second line. The title checked below is "Welcome",
  // so both are taken off: "§6Welcome\nline two" loses "§6" and everything from the line break on.
  OneShotStatusServer server(
      R"({"description":"§6Welcome\nline two","players":{"online":3,"max":10}})");
  json::value answer =
      ask("minecraft_server_status", {{"address", "127.0.0.1:" + std::to_string(server.port())}});
  ASSERT_TRUE(json::member(answer, "result")) << answer;
  EXPECT_EQ(at(answer, "result", "title"), "Welcome");
  EXPECT_EQ(at(answer, "result", "online_players"), 3);
  EXPECT_EQ(at(answer, "result", "reachable"), true);
}

using LaunchCommands = test_support::ProtocolCore;

// No instance or game is set up, so the answers can come only from looking up ids that are not
// there.
TEST_F(LaunchCommands, StopAndCancelAnswerFromTheTables) {
  start_core();

  struct Case {
    std::string request, response;
  };
  // Stopping an unknown instance is an error, while cancelling an unknown job is answered with
  // null. A missing id and an id of the wrong type give the same sentence.
  const std::vector<Case> cases = {
      {R"({"id":1,"command":"stop_instance","arguments":{"id":"nope"}})",
       R"({"error":"这个实例没有运行","id":1,"type":"response"})"},
      {R"({"id":2,"command":"stop_instance","arguments":{}})",
       R"({"error":"Invalid or missing argument: id","id":2,"type":"response"})"},
      {R"({"id":3,"command":"cancel_job","arguments":{"id":"never-started"}})",
       R"({"id":3,"result":null,"type":"response"})"},
      {R"({"id":4,"command":"cancel_job","arguments":{"id":7}})",
       R"({"error":"Invalid or missing argument: id","id":4,"type":"response"})"},
  };
  // One request is sent and one line read at a time, so each answer belongs to its request; an
  // event in between would be read as the answer and fail the comparison.
  for (const auto& c : cases) {
    ASSERT_TRUE(core->send(c.request));
    EXPECT_EQ(core->read_line().value_or("<none>"), c.response) << c.request;
  }
}

class LaunchGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    // The template holds the placeholders that the core has to fill in. The fake game prints its
    // arguments, so the log shows the values they were given.
    const state::Instance instance = test_support::lay_out_fake_game(
        data,
        "--username ${auth_player_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
        "--userType ${user_type} --version ${version_name} --gameDir ${game_directory}");
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(instance);
      db.settings.launcher_behavior = "minimize_restore";
    }));
    // The options are written straight to the instance's file before the core starts, in the
    // format that write_options gives, so no save command is needed first.
    game::launch::Options options;
    options.java_path = fs::canonical("/usr/bin/java").string();
    options.garbage_collector = "default";
    write_file(data / "instance-options/inst.json", game::launch::write_options(options));

    fake.route("www.baidu.com", "/", test_support::FakeRoute{});
    start_core();
  }

  // A new core on the same data, as a reopened launcher starts one.
  void start_core() {
    CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    // The new process is built before the assignment destroys the one held so far, so for a moment
    // both can run. A test that needs the old core gone first resets the pointer itself.
    core = std::make_unique<CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line());  // ready
  }
  // One request and the frames up to its response (the last of them).
  std::vector<json::value> ask(int id, std::string_view command, const json::value& arguments) {
    core->send(
        json::compact(json::value{{"id", id}, {"command", command}, {"arguments", arguments}}));
    // Matching the id as well as the type skips answers to other requests. Events that came before
    // the answer stay in the returned frames, so callers can check those too.
    return until([id](const json::value& f) { return response_frame(f) && at(f, "id") == id; });
  }

  // The steps are written to the game's directory, so they have to be in place before the launch
  // request is sent.
  void plan(std::string_view steps) { write_file(game_dir / "fake-game.txt", steps); }

  // Frames until one that `stop` accepts (included), or none within the patience.
  std::vector<json::value> until(const std::function<bool(const json::value&)>& stop) {
    return core->frames_until(stop);
  }
  static bool response_frame(const json::value& frame) { return at(frame, "type") == "response"; }
  static bool event(const json::value& frame, std::string_view name) {
    return at(frame, "type") == "event" && at(frame, "event") == json::value(name);
  }
  // Progress events are left out, so tests can compare the exact sequence of the remaining events.
  static std::vector<std::string> events(const std::vector<json::value>& frames) {
    std::vector<std::string> names;
    for (const auto& frame : frames)
      if (at(frame, "type") == "event" && at(frame, "event") != "job-progress")
        names.push_back(test_support::text(at(frame, "event")));
    return names;
  }
  // Null means that no answer with this id is among the frames. A real answer is an object, so the
  // two cannot be confused.
  json::value response(const std::vector<json::value>& frames, int id) {
    for (const auto& frame : frames)
      if (response_frame(frame) && at(frame, "id") == id) return frame;
    return nullptr;
  }
  // Launches and reads every frame up to "game-exit".
  std::vector<json::value> launch_to_exit(int id) {
    // The request id is made from the frame id, so launch 1 reports its progress as "job-1". The
    // answer itself may be in the returned frames or still unread, since reading stops at
    // game-exit.
    core->send(json::compact(
        json::value{{"id", id},
                    {"command", "launch_instance"},
                    {"arguments", {{"id", "inst"}, {"request_id", "job-" + std::to_string(id)}}}}));
    return until([](const json::value& f) { return event(f, "game-exit"); });
  }
  // Reads the whole file anew on each call, so tests can poll it while the game is still writing.
  std::string log() { return read_file(data / "logs/inst.log"); }

  // Order counts here: data and game_dir are made from home, and members are destroyed in reverse,
  // so the core ends before the fake server and the directory it works in go away.
  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path game_dir = data / "instances/inst";
  test_support::HttpsFake fake{{"www.baidu.com", "www.google.com"}};
  test_support::TestEndpoints endpoints{fake};
  std::unique_ptr<CoreProcess> core;
};

TEST_F(LaunchGameTest, AGameRunsIsLoggedAndEndsWithItsCode) {
  plan("exit 0\n");
  auto frames = launch_to_exit(1);
  EXPECT_EQ(events(frames), std::vector<std::string>{"game-exit"});
  EXPECT_EQ(at(frames.back(), "payload"), (json::value{{"code", 0}, {"id", "inst"}}));
  // The answer may come after the end of so short a game.
  json::value answer = response(frames, 1);
  // The answer was not among the frames before game-exit, so it has to be the next one. Reading on
  // without this check would wait for a frame that had already been taken.
  if (answer.is_null()) answer = core->read_frame().value_or(nullptr);
  EXPECT_EQ(answer, (json::value{{"id", 1}, {"result", nullptr}, {"type", "response"}}));

  std::vector<json::value> progress;
  for (const auto& frame : frames)
    if (event(frame, "job-progress")) progress.push_back(at(frame, "payload"));
  // A launch with all files in place makes exactly two reports: one when the process is being
  // started and a last one with done set and no error.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(at(progress[0], "id"), "job-1");
  EXPECT_EQ(at(progress[0], "label"), "启动游戏进程");
  EXPECT_EQ(at(progress[1], "label"), "游戏进程已启动");
  EXPECT_EQ(at(progress[1], "done"), true);
  EXPECT_TRUE(at(progress[1], "error").is_null());

  const std::string text = log();
  EXPECT_TRUE(text.starts_with("Vantlock started game at ")) << text;
  // The heap size in this header has to agree with the -Xmx512M that the JVM itself reports below.
  EXPECT_NE(text.find("; heap=512 MiB; mode=manual\nGC: Java 默认 \u2014 "), std::string::npos)
      << text;
  // Name and value are matched as neighbouring lines, which proves that each placeholder was
  // replaced in its own position: ${auth_access_token} became 0 and ${user_type} became legacy.
  // The other entries show a JAVA_TOOL_OPTIONS that is unset, an empty standard input, and
  // standard error captured in the same log.
  for (const char* line :
       {"ARG --username\nARG Player\n", "ARG --accessToken\nARG 0\nARG --userType\nARG legacy\n",
        "JVM -Xmx512M\n", "JVM -Dvantlock.bridge.port=0\n", "ENV LC_CTYPE=UTF-8\n",
        "ENV LANG=en_US.UTF-8\n", "ENV JAVA_TOOL_OPTIONS=null\n", "STDIN empty\n",
        "FAKE-GAME on stderr\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The game prints its resolved working directory, so the expected path has to be resolved as
  // well in case the temporary directory lies behind a symlink.
  EXPECT_NE(text.find("CWD " + fs::canonical(game_dir).string() + "\n"), std::string::npos);
  // The argument file holds the access token and must not outlast the launch, while the natives
  // folder beside it stays.
  EXPECT_FALSE(fs::exists(data / "runtime/inst/launch.args"));
  EXPECT_TRUE(fs::exists(data / "runtime/inst/natives"));
  EXPECT_NE(read_file(data / "state.json").find("\"last_played\": "), std::string::npos);
}

TEST_F(LaunchGameTest, AFailingRunIsReportedBeforeItsEnd) {
  plan("crash java.lang.OutOfMemoryError: Java heap space\nexit 1\n");
  auto frames = launch_to_exit(2);
  // The order is part of the contract: the failure report comes first, so a page that reacts to
  // game-exit can already have it.
  EXPECT_EQ(events(frames), (std::vector<std::string>{"game-failure", "game-exit"}));
  json::value report;
  for (const auto& frame : frames)
    if (event(frame, "game-failure")) report = at(frame, "payload");
  EXPECT_EQ(at(report, "instance_id"), "inst");
  EXPECT_EQ(at(report, "code"), 1);
  // The title comes from the OutOfMemoryError line that the plan made the game print; exit code 1
  // alone would not tell the cause.
  EXPECT_EQ(at(report, "findings", 0, "title"), "游戏内存不足");
  EXPECT_EQ(at(frames.back(), "payload", "code"), 1);

  // The page fetches it once; acknowledging any token answers null.
  auto ask = [&](int id, const std::string& command, const std::string& arguments) {
    core->send(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command +
               R"(","arguments":)" + arguments + "}");
    return response(until(response_frame), id);
  };
  // The stored report equals the event's payload in full, token included, so a page that missed
  // the event loses nothing.
  EXPECT_EQ(ask(3, "game_error_pending", "{}"),
            (json::value{{"id", 3}, {"result", report}, {"type", "response"}}));
  // The first fetch cleared the stored report, so the second gets null.
  EXPECT_EQ(ask(4, "game_error_pending", "{}"),
            (json::value{{"id", 4}, {"result", nullptr}, {"type", "response"}}));
  for (const std::string token : {test_support::text(at(report, "token")), std::string("none")})
    EXPECT_EQ(ask(5, "game_error_ack", R"({"token":")" + token + R"("})"),
              (json::value{{"id", 5}, {"result", nullptr}, {"type", "response"}}));
  EXPECT_EQ(at(ask(6, "game_error_ack", "{}"), "error"),
            json::value("Invalid or missing argument: token"));
}

TEST_F(LaunchGameTest, AStoppedGameEndsWithoutAReportAndARunningOneIsNotStartedTwice) {
  // This step keeps the game alive until it is signalled, so the later requests meet a running
  // instance.
  plan("wait\n");
  // Two requests at once: the second waits for the first to finish starting,
  // then is refused; it began before the game ran, so it is reported.
  core->send(R"({"id":3,"command":"launch_instance","arguments":{"id":"inst"}})");
  core->send(R"({"id":4,"command":"launch_instance","arguments":{"id":"inst"}})");
  // Either may take the operation lock first.
  int answered = 0;
  // The counter moves only for responses, because && skips it for events. Reading therefore ends
  // with the second answer, whichever request that belongs to.
  auto frames = until([&](const json::value& f) { return response_frame(f) && ++answered == 2; });
  std::vector<json::value> answers = {response(frames, 3), response(frames, 4)};
  // A missing answer shows up as null and is removed, so the size check below fails instead of
  // null being counted as "started".
  std::erase_if(answers, [](const json::value& a) { return a.is_null(); });
  ASSERT_EQ(answers.size(), 2u);
  // A multiset compares the two outcomes without their order, yet would still notice if both had
  // started or both had been refused.
  std::multiset<std::string> outcomes;
  for (const auto& answer : answers)
    outcomes.insert(json::member(answer, "error") ? test_support::text(at(answer, "error"))
                                                  : std::string("started"));
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"started", "这个实例已经在运行。"}));
  EXPECT_EQ(events(frames), std::vector<std::string>{"game-failure"});
  // Waits at most 300 times 20 ms, about 6 seconds. A launch is answered once the process exists,
  // but the stop below expects the JVM's own exit code, so the game must be running by then.
  for (int i = 0; i < 300 && log().find("WAITING") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Refused while it runs: no report.
  core->send(R"({"id":5,"command":"launch_instance","arguments":{"id":"inst"}})");
  frames = until(response_frame);
  EXPECT_EQ(frames.back(),
            (json::value{{"error", "这个实例已经在运行。"}, {"id", 5}, {"type", "response"}}));
  // Unlike the request that lost the race above, this one met a game already running when it
  // began, so the refusal is only answered.
  EXPECT_TRUE(events(frames).empty());

  core->send(R"({"id":6,"command":"stop_instance","arguments":{"id":"inst"}})");
  frames = until([](const json::value& f) { return event(f, "game-exit"); });
  EXPECT_EQ(events(frames), std::vector<std::string>{"game-exit"});
  // 143 is 128 plus 15, the number of SIGTERM. No game-failure came with it, so a non-zero code
  // after a requested stop is not treated as a crash.
  EXPECT_EQ(at(frames.back(), "payload", "code"), 143);  // the JVM's own end on SIGTERM
  // Looked up in the frames read up to game-exit, so the stop has to be answered before the end is
  // announced.
  EXPECT_EQ(response(frames, 6),
            (json::value{{"id", 6}, {"result", nullptr}, {"type", "response"}}));
}

TEST_F(LaunchGameTest, ALaunchThatCannotStartIsAnsweredAndReported) {
  // Without the version's jar the launch fails its file check before any game process exists.
  fs::remove(data / "cache/versions/fake-1/fake-1.jar");
  // The job id is spelled requestId here and request_id in the other launches; the core accepts
  // both, as the progress check below shows.
  core->send(
      R"({"id":7,"command":"launch_instance","arguments":{"id":"inst","requestId":"job-7"}})");
  auto frames = until(response_frame);
  const std::string error = "实例文件不完整。请联网重新安装，或在原启动器中补全后再导入。";
  EXPECT_EQ(frames.back(), (json::value{{"error", error}, {"id", 7}, {"type", "response"}}));
  EXPECT_EQ(events(frames), std::vector<std::string>{"game-failure"});
  // Overwritten by each progress event, so it ends up as the last one, which must close the job
  // with the same sentence as the answer.
  json::value last_progress;
  for (const auto& frame : frames)
    if (event(frame, "job-progress")) last_progress = at(frame, "payload");
  EXPECT_EQ(at(last_progress, "id"), "job-7");
  EXPECT_EQ(at(last_progress, "label"), "游戏未启动");
  EXPECT_EQ(at(last_progress, "error"), json::value(error));
}

// Kills a game that a failed test would leave running, by the record in its mark.
struct OutlivedGameGuard {
  fs::path mark;
  ~OutlivedGameGuard() {
    std::istringstream record(read_file(mark));
    pid_t pid = 0;
    // The negative id signals the whole process group, so children of the game end too. The check
    // for a positive id matters: kill with 0 would hit the test's own group. A mark without a
    // number signals nothing.
    if (record >> pid && pid > 0) ::kill(-pid, SIGKILL);
  }
};

TEST_F(LaunchGameTest, AGameThatOutlivedItsCoreKeepsItsFolderUntilTheNextCoreStopsIt) {
  plan("wait\n");
  auto frames = ask(8, "launch_instance", {{"id", "inst"}});
  ASSERT_EQ(frames.back(), (json::value{{"id", 8}, {"result", nullptr}, {"type", "response"}}));
  for (int i = 0; i < 300 && log().find("WAITING") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above also ends when its time runs out, so this makes sure the game really is running
  // before its core is taken away.
  ASSERT_NE(log().find("WAITING"), std::string::npos);
  const fs::path mark = data / "runtime/inst/game.lock";
  OutlivedGameGuard guard{mark};

  // Reset first, so the old core is gone before the new one starts and the new one can know of the
  // game only from what is on disk.
  core.reset();  // the launcher goes; its game stays
  start_core();
  frames = ask(9, "launch_instance", {{"id", "inst"}});
  EXPECT_EQ(frames.back(),
            (json::value{{"error", "这个实例已经在运行。"}, {"id", 9}, {"type", "response"}}));
  EXPECT_TRUE(events(frames).empty());
  // Both commands that report running instances must include a game that this core did not start
  // itself.
  EXPECT_EQ(at(ask(10, "snapshot", json::object{}).back(), "result", "running"),
            json::value(json::array{"inst"}));
  EXPECT_EQ(at(ask(11, "instance_list", json::object{}).back(), "result", "running"),
            json::value(json::array{"inst"}));

  core->send(R"({"id":12,"command":"stop_instance","arguments":{"id":"inst"}})");
  frames = until([](const json::value& f) { return event(f, "game-exit"); });
  // The code is null because the game is not a child of this core, and a process can collect the
  // exit status of its own children only.
  EXPECT_EQ(at(frames.back(), "payload"), (json::value{{"code", nullptr}, {"id", "inst"}}));
  json::value answer = response(frames, 12);
  EXPECT_EQ(answer, (json::value{{"id", 12}, {"result", nullptr}, {"type", "response"}}));
  // lock_whole_file gives a false value when it takes the lock, so this shows that nothing holds
  // the mark after the game's end.
  platform::FileDescriptor file(::open(mark.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(platform::lock_whole_file(file.get()));
  // Lets the lock go before the next question, since a held mark counts as a running game and the
  // test itself would keep "inst" in the list.
  file.reset();
  EXPECT_EQ(at(ask(13, "instance_list", json::object{}).back(), "result", "running"),
            json::value(json::array{}));
}

TEST_F(LaunchGameTest, AMarkWhoseProcessIdWasHandedOnIsNeverSignalled) {
  // A process that has the recorded id but started at another time.
  auto other = platform::spawn({.program = "sleep", .arguments = {"30"}});
  ASSERT_TRUE(other);
  const fs::path mark = data / "runtime/inst/game.lock";
  // The record is a process id followed by a start time. The id is real, but 1 is not when this
  // process started, so the two do not belong together.
  write_file(mark, std::to_string(other->pid) + " 1\n");
  // Holding the lock plays the part of a live game: the mark looks in use although the recorded
  // process is a different one.
  platform::FileDescriptor held(::open(mark.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_FALSE(platform::lock_whole_file(held.get()));

  start_core();
  // Whether an instance runs is judged by the lock and not by the recorded process, so "inst" is
  // listed in spite of the mismatch.
  EXPECT_EQ(at(ask(14, "snapshot", json::object{}).back(), "result", "running"),
            json::value(json::array{"inst"}));
  auto frames = ask(15, "stop_instance", {{"id", "inst"}});
  // Error 3 is ESRCH, the same answer as for a process that is gone, though the id itself is in
  // use.
  EXPECT_EQ(at(frames.back(), "error"), "No such process (os error 3)");
  // A wrongly sent signal gets time to take effect; waitpid with WNOHANG then returns 0 only while
  // the child is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(other->pid, &status, WNOHANG), 0) << "the other process was signalled";

  // Closing the descriptor releases the lock, and this alone makes the core announce the end. The
  // code is null because no exit status is known.
  held.reset();  // what held the mark has ended
  frames = until([](const json::value& f) { return event(f, "game-exit"); });
  EXPECT_EQ(at(frames.back(), "payload"), (json::value{{"code", nullptr}, {"id", "inst"}}));
  ::kill(other->pid, SIGKILL);
  (void)platform::reap(other->pid);
}

TEST(ArgumentFileSweep, ACoreStartRemovesTokensLeftByAnEarlierOne) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  // The two files sit side by side so that the sweep is shown to take the one with the token and
  // leave the rest of the folder.
  write_file(data / "runtime/inst/launch.args", "\"--accessToken\"\n\"secret\"\n");
  write_file(data / "runtime/inst/natives/lib.dylib", "kept");
  CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  CoreProcess core(KESTROVE_CORE_EXE, launch);
  // The files are checked right after the ready line, so the sweep has to be finished before the
  // core announces itself.
  ASSERT_TRUE(core.read_line());
  EXPECT_FALSE(fs::exists(data / "runtime/inst/launch.args"));
  EXPECT_TRUE(fs::exists(data / "runtime/inst/natives/lib.dylib"));
}

}  // namespace

}  // namespace rpc
