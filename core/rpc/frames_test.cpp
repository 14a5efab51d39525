#include "core/rpc/frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/rpc/frame_writer.h"
#include "core/rpc/headless_app.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace {

TEST(FrameText, IsCompactUtf8WithKeysInByteOrderAtEveryDepth) {
  json::value result = test_support::parse_json(R"({
      "z":1,"é":2,"Z":3,"a":[{"b":1,"a":{"y":0,"x":0}}],"中":"文","aa":null,"_":true})");
  // "é" is 0xC3 0xA9 and "中" 0xE4 0xB8 0xAD: after every ASCII key, in that order.
  EXPECT_EQ(rpc::response_frame(7, result),
            "{\"id\":7,\"result\":{\"Z\":3,\"_\":true,\"a\":[{\"a\":{\"x\":0,\"y\":0},\"b\":1}],"
            "\"aa\":null,\"z\":1,\"é\":2,\"中\":\"文\"},\"type\":\"response\"}\n");
}

TEST(FrameText, KeepsAFrameWhoseTextIsNotUtf8) {
  struct Case {
    std::string frame, expected;
  };
  const std::vector<Case> cases = {
      {rpc::protocol_error_frame("bad \xFF byte"),
       "{\"error\":\"bad \xEF\xBF\xBD byte\",\"type\":\"protocol-error\"}\n"},
      {rpc::response_frame(1, fail("bad \xFF byte")),
       "{\"error\":\"bad \xEF\xBF\xBD byte\",\"id\":1,\"type\":\"response\"}\n"},
      {rpc::response_frame(18446744073709551615u, json::value("bad \xFF byte")),
       "{\"id\":18446744073709551615,\"result\":\"bad \xEF\xBF\xBD "
       "byte\",\"type\":\"response\"}\n"},
      {rpc::event_frame("game-exit", json::value{{"bad \xFF", "\xC3\x28"}}),
       "{\"event\":\"game-exit\",\"payload\":{\"bad "
       "\xEF\xBF\xBD\":\"\xEF\xBF\xBD(\"},\"type\":\"event\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

TEST(HeadlessApp, ForwardsEveryEventWithItsPayload) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    boost::asio::io_context loop;
    auto writer = std::make_shared<rpc::FrameWriter>(loop.get_executor(), fds[1]);
    rpc::HeadlessApp app(nullptr, writer);
    for (auto event : state::kAppEvents) app.emit(event, json::value{{"n", 1}});
    // A text that is not JSON stays the text it is.
    app.emit(state::AppEvent::game_exit, json::value("not {json"));
    app.emit(state::AppEvent::game_exit, json::value("{\"a\":1}"));
    loop.run();
  }
  close(fds[1]);
  std::string expected;
  for (auto event : state::kAppEvents)
    expected += "{\"event\":\"" + std::string(event.name()) +
                "\",\"payload\":{\"n\":1},\"type\":\"event\"}\n";
  expected += R"({"event":"game-exit","payload":"not {json","type":"event"})"
              "\n";
  expected += R"({"event":"game-exit","payload":"{\"a\":1}","type":"event"})"
              "\n";
  EXPECT_EQ(drain(fds[0]), expected);
  close(fds[0]);
}

// Reports the host has not taken yet: a job's next one under the same label
// takes the place of the one before, one under a new label and its last one
// stay, other jobs' are their own.
TEST(HeadlessApp, AJobsWaitingProgressGivesWayToItsNextReport) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto progress = [](std::string_view id, std::string_view label, int current, bool done) {
    return json::value{{"id", id}, {"label", label}, {"current", current}, {"done", done}};
  };
  struct Report {
    std::string_view id, label;
    int current;
    bool done;
  };
  const std::vector<Report> emitted = {
      {"a", "下载", 1, false}, {"b", "下载", 1, false}, {"a", "下载", 2, false},
      {"a", "安装", 1, false}, {"a", "安装", 2, false}, {"a", "完成", 3, true},
      {"a", "下载", 1, false},  // started again
  };
  // The job's first 下载 report, still waiting, gives way to the one of the
  // job started again: it is as stale as it would be once taken.
  const std::vector<Report> delivered = {
      {"b", "下载", 1, false},
      {"a", "安装", 2, false},
      {"a", "完成", 3, true},
      {"a", "下载", 1, false},
  };
  {
    boost::asio::io_context loop;
    auto writer = std::make_shared<rpc::FrameWriter>(loop.get_executor(), fds[1]);
    rpc::HeadlessApp app(nullptr, writer);
    for (const Report& r : emitted)
      app.emit(state::AppEvent::job_progress, progress(r.id, r.label, r.current, r.done));
    loop.run();
  }
  close(fds[1]);
  std::string expected;
  for (const Report& r : delivered)
    expected += rpc::event_frame("job-progress", progress(r.id, r.label, r.current, r.done));
  EXPECT_EQ(drain(fds[0]), expected);
  close(fds[0]);
}

}  // namespace

}  // namespace rpc
