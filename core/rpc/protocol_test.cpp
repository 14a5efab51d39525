// The line protocol as the desktop host sees it: the built core as a child
// process, requests on its standard input, frames on its standard output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/service_addresses.h"
#include "core/rpc/request_loop.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace {

using test_support::CoreLaunch;
using test_support::CoreProcess;

constexpr std::string_view kReady =
    R"({"protocol":1,"type":"ready","version":"0.6.22","windowless":true})";
constexpr std::string_view kInvalid = R"({"error":"Invalid request","type":"protocol-error"})";
constexpr std::string_view kTooLong =
    R"({"error":"Request exceeds 1 MiB","type":"protocol-error"})";
constexpr std::string_view kCapabilities =
    R"({"backend":"kestrove-quon-core","version":"0.6.22","windowless":true})";

std::unique_ptr<CoreProcess> start_core(const std::filesystem::path& data_dir) {
  CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = data_dir.parent_path();
  return std::make_unique<CoreProcess>(KESTROVE_CORE_EXE, launch);
}

// A request of exactly `size` bytes (line feed not counted).
std::string request_of_size(std::size_t size) {
  std::string head = R"({"id":9,"command":"__capabilities","arguments":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ServedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    core = start_core(data_dir);
    ASSERT_EQ(core->read_line(), kReady);
  }
  // One request, one frame: the core answers before the next line is sent.
  std::string ask(std::string_view line) {
    EXPECT_TRUE(core->send(line));
    return core->read_line().value_or("<no frame>");
  }

  test_support::TempDir home;
  std::filesystem::path data_dir = home / "data";
  std::unique_ptr<CoreProcess> core;
};

TEST_F(ServedCore, AnswersBothRequestFormsInCompactByteOrderedFrames) {
  struct Case {
    std::string request, response;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"command":"__capabilities"})",
       R"({"id":1,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})"},
      {R"([1,"__capabilities"])",
       R"({"id":1,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})"},
      {R"([18446744073709551615,"__capabilities",{"ignored":true}])",
       R"({"id":18446744073709551615,"result":)" + std::string(kCapabilities) +
           R"(,"type":"response"})"},
      // Other members are ignored; an unknown name is an error response, not a protocol error.
      {R"({"id":1,"command":"x","arguments":null,"other":true})",
       R"({"error":"Unknown command: x","id":1,"type":"response"})"},
      {"{\"id\":2,\"command\":\"快照\"}",
       "{\"error\":\"Unknown command: 快照\",\"id\":2,\"type\":\"response\"}"},
      {"{\"id\":3,\"command\":\"x\"}\r",
       R"({"error":"Unknown command: x","id":3,"type":"response"})"},
      {" \t[4,\"x\"]\t ", R"({"error":"Unknown command: x","id":4,"type":"response"})"},
      // A signed zero elsewhere leaves an id of 0 as it is.
      {R"({"arguments":{"-":-0},"command":"x","id":0})",
       R"({"error":"Unknown command: x","id":0,"type":"response"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.response) << c.request;
}

TEST_F(ServedCore, RefusesEachInvalidLineAndReadsOn) {
  const std::vector<std::string> invalid = {
      R"({"id":"1","command":"x"})",
      R"({"id":-1,"command":"x"})",
      R"({"id":-0,"command":"x"})",
      R"({"command":"x","id":-0})",
      R"([-0,"x"])",
      R"({"id":1.5,"command":"x"})",
      R"({"id":1e3,"command":"x"})",
      R"({"id":18446744073709551616,"command":"x"})",
      R"({"command":"x"})",
      R"({"id":1})",
      R"({"id":1,"command":7})",
      R"([1])",
      R"([1,"x",null,2])",
      R"({"id":1,"id":2,"command":"x"})",
      R"({"id":1,"command":"x","arguments":{"a":1,"a":2}})",
      R"({"id":1,"command":"x"} x)",
      R"({"id":1,"command":"x"}{})",
      R"("text")",
      "",
      "   ",
      "\xEF\xBB\xBF[1,\"x\"]",
      "[1,\"x\"",
  };
  for (const auto& line : invalid) EXPECT_EQ(ask(line), kInvalid) << line;
  EXPECT_EQ(ask(R"([5,"x"])"), R"({"error":"Unknown command: x","id":5,"type":"response"})");
}

TEST_F(ServedCore, AnswersHostControlsAndRefusalsAndMatchesNamesExactly) {
  struct Case {
    std::string request, response;
  };
  const std::vector<Case> cases = {
      {R"([1,"__can_release"])", R"({"id":1,"result":{"idle":true},"type":"response"})"},
      {R"([2,"__set_focus",{"focused":false}])", R"({"id":2,"result":null,"type":"response"})"},
      {R"([3,"__set_focus","false"])", R"({"id":3,"result":null,"type":"response"})"},
      {R"([4,"__set_focus"])", R"({"id":4,"result":null,"type":"response"})"},
      {R"([5,"__prepare_exit"])", R"({"id":5,"result":null,"type":"response"})"},
      {R"([6,"__prepare_exit"])", R"({"id":6,"result":null,"type":"response"})"},
      {R"([7,"touch_bar_update",{"buttons":[{"action":"play","label":"Play"}]}])",
       R"({"error":"Touch Bar is owned by the Quon UI process.","id":7,"type":"response"})"},
      {R"([8,"repair_macos_dock_branding"])",
       R"({"error":"The preview never rewrites Dock preferences.","id":8,"type":"response"})"},
      {R"([9,"__Capabilities"])",
       R"({"error":"Unknown command: __Capabilities","id":9,"type":"response"})"},
      {R"([10,"__capabilities "])",
       R"({"error":"Unknown command: __capabilities ","id":10,"type":"response"})"},
      {R"([11,""])", R"({"error":"Unknown command: ","id":11,"type":"response"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.response) << c.request;
}

// A request still under way (here one that waits for a slow server) keeps
// the core from being released; once it has answered, nothing does.
TEST(ServedCoreRelease, ARequestStillRunningKeepsTheCoreBusy) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_everywhere(
      fake, "https://" + std::string(net::kGameMetadataHost) + "/mc/game/version_manifest_v2.json",
      test_support::FakeRoute{.stall_head = true, .stall_time = std::chrono::milliseconds(1500)},
      true);
  test_support::TempDir home;
  auto core = start_core(home / "data");
  ASSERT_EQ(core->read_line(), kReady);

  ASSERT_TRUE(core->send(R"([1,"versions"])"));
  ASSERT_TRUE(core->send(R"([2,"__can_release"])"));
  EXPECT_EQ(core->read_line(), R"({"id":2,"result":{"idle":false},"type":"response"})");
  const json::value versions = core->read_frame(std::chrono::seconds(60)).value_or(nullptr);
  EXPECT_EQ(test_support::at(versions, "id"), 1);
  ASSERT_TRUE(core->send(R"([3,"__can_release"])"));
  EXPECT_EQ(core->read_line(), R"({"id":3,"result":{"idle":true},"type":"response"})");
}

TEST_F(ServedCore, EndOfInputSavesTheStateAndExitsWithZero) {
  std::filesystem::remove(data_dir / "state.json");
  core->close_input();
  EXPECT_EQ(core->wait(), 0);
  EXPECT_EQ(core->read_rest(), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "state.json"));
}

TEST_F(ServedCore, InvalidUtf8EndsReadingWithoutAFrame) {
  std::filesystem::remove(data_dir / "state.json");
  core->send("[1,\"\xC3\x28\"]");
  core->send(R"([2,"__capabilities"])");
  EXPECT_EQ(core->wait(), 0);
  EXPECT_EQ(core->read_rest(), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "state.json"));
}

TEST_F(ServedCore, ServesTheLongestLineAndStopsAtOneByteMore) {
  const std::string served =
      R"({"id":9,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})";
  EXPECT_EQ(ask(request_of_size(1024 * 1024 - 1)), served);
  EXPECT_EQ(ask(request_of_size(1024 * 1024)), kTooLong);
  // Reading has stopped: the core leaves through the end-of-input path.
  core->send(R"([10,"__capabilities"])");
  EXPECT_EQ(core->wait(), 0);
  EXPECT_EQ(core->read_rest(), "");
}

TEST_F(ServedCore, LastLineWithoutLineFeedMayHoldOneMiB) {
  core->write(request_of_size(1024 * 1024));
  core->close_input();
  // The end of input starts the exit at once, and the exit does not wait for
  // running requests, so the answer may or may not make it out; what must
  // never come is the refusal of the line as too long.
  const auto line = core->read_line();
  if (line)
    EXPECT_EQ(*line,
              R"({"id":9,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})");
  EXPECT_EQ(core->wait(), 0);
}

// Its input stays open: only the failed write can end it.
TEST_F(ServedCore, ACoreThatCannotWriteAFrameLeavesThroughTheEndOfInputPath) {
  std::filesystem::remove(data_dir / "state.json");
  core->close_output();
  core->send(R"([1,"__capabilities"])");
  EXPECT_EQ(core->wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "state.json"));
}

TEST_F(ServedCore, HostThatStopsReadingNeverKillsTheCore) {
  core->close_output();
  for (int i = 0; i < 200; ++i) core->send(R"([1,"__capabilities"])");
  core->close_input();
  EXPECT_EQ(core->wait(), 0);
}

// Requests read in one block ahead of a refused line are answered while the
// core waits for its next line, the input still open.
TEST_F(ServedCore, RequestsReadTogetherAreAnsweredBeforeTheNextLineComes) {
  core->write("[1,\"__capabilities\"]\n[2,\"__capabilities\"]\nnot a request\n");
  std::multiset<std::string> frames;
  for (int i = 0; i < 3; ++i) frames.insert(core->read_line(std::chrono::seconds(5)).value_or(""));
  const std::string answer =
      std::string(",\"result\":") + std::string(kCapabilities) + R"(,"type":"response"})";
  EXPECT_EQ(frames, (std::multiset<std::string>{R"({"id":1)" + answer, R"({"id":2)" + answer,
                                                std::string(kInvalid)}));
}

TEST_F(ServedCore, BurstOfTenThousandRequestsIsAnsweredOnceEachInWholeFrames) {
  constexpr int kCount = 10000;
  std::string burst;
  for (int id = 0; id < kCount; ++id) {
    switch (id % 3) {
      case 0:
        burst += "[" + std::to_string(id) + ",\"__capabilities\"]\n";
        break;
      case 1:
        burst += "{\"id\":" + std::to_string(id) + ",\"command\":\"x\"}\n";
        break;
      default:
        burst += "[" + std::to_string(id) + ",\"__set_focus\",{\"focused\":true}]\n";
    }
  }
  // Written from another thread, as one block, while this one reads.
  std::thread writer([&] { core->write(burst); });
  std::vector<int> seen(kCount, 0);
  int frames = 0;
  for (; frames < kCount; ++frames) {
    auto line = core->read_line();
    if (!line) break;
    auto frame = test_support::parse_json(*line);
    ASSERT_TRUE(frame.is_object()) << *line;
    ASSERT_EQ(test_support::at(frame, "type"), "response") << *line;
    auto id = json::as_int(test_support::at(frame, "id")).value_or(-1);
    ASSERT_TRUE(id >= 0 && id < kCount) << *line;
    ++seen[id];
    switch (id % 3) {
      case 0:
        EXPECT_EQ(json::compact(test_support::at(frame, "result")), kCapabilities);
        break;
      case 1:
        EXPECT_EQ(test_support::at(frame, "error"), "Unknown command: x");
        break;
      default:
        EXPECT_TRUE(frame.as_object().contains("result") && frame.at("result").is_null()) << *line;
    }
  }
  writer.join();
  EXPECT_EQ(frames, kCount);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kCount);
}

// A host that sends and sends without reading answers: once the requests
// waiting reach the core's bound, the core reads no further and the rest
// stays in the pipe, however much the host has to send. Every request the
// core took is answered once the host reads.
TEST_F(ServedCore, AHostThatSendsWithoutReadingFillsThePipeNotTheCore) {
  const std::string line = "[7,\"__capabilities\"]\n";
  std::string burst;
  for (int i = 0; i < 200000; ++i) burst += line;
  const std::size_t taken = core->offer(burst, std::chrono::seconds(2));
  // The waiting requests, what one read of the core takes beyond them, and
  // what a pipe holds (at most 1 MiB).
  const std::size_t most = kMostWaitingRequests * line.size() + 64 * 1024 + 1024 * 1024;
  ASSERT_LT(taken, most) << "the core read on while its answers waited";

  // An answer for every whole line, then for the line cut in two once its
  // rest is sent.
  const std::string answer =
      R"({"id":7,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})";
  const std::size_t whole = taken / line.size();
  std::size_t answered = 0;
  while (answered < whole && core->read_line() == answer) ++answered;
  EXPECT_EQ(answered, whole);
  if (taken % line.size() != 0) {
    ASSERT_TRUE(
        core->write(std::string_view(burst).substr(taken, line.size() - taken % line.size())));
    EXPECT_EQ(core->read_line(), answer);
  }
  EXPECT_EQ(ask(R"([8,"__capabilities"])"),
            R"({"id":8,"result":)" + std::string(kCapabilities) + R"(,"type":"response"})");
}

// The processor time the process has taken, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// Between requests, a core with its host connected waits without taking
// the processor: nothing in it watches for the next request or wakes on a
// timer of its own.
TEST_F(ServedCore, BetweenRequestsTheCoreTakesNoProcessorTime) {
  for (int i = 0; i < 50; ++i) ASSERT_NE(ask(R"([1,"__capabilities"])"), "<no frame>");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = cpu_ticks(core->pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(cpu_ticks(core->pid()) - before, 1)
      << "ticks of " << sysconf(_SC_CLK_TCK) << " a second";
}

}  // namespace

}  // namespace rpc
