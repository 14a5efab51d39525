#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/rpc/frame_writer.h"
#include "core/rpc/headless_app.h"

namespace {

using nlohmann::json;

TEST(FrameText, IsCompactUtf8WithKeysInByteOrderAtEveryDepth) {
  json frame = json::parse(R"({"type":"response","id":7,"result":{
      "z":1,"é":2,"Z":3,"a":[{"b":1,"a":{"y":0,"x":0}}],"中":"文","aa":null,"_":true}})");
  // "é" is 0xC3 0xA9 and "中" 0xE4 0xB8 0xAD: after every ASCII key, in that order.
  EXPECT_EQ(rpc::frame_text(frame),
            "{\"id\":7,\"result\":{\"Z\":3,\"_\":true,\"a\":[{\"a\":{\"x\":0,\"y\":0},\"b\":1}],"
            "\"aa\":null,\"z\":1,\"é\":2,\"中\":\"文\"},\"type\":\"response\"}\n");
}

TEST(FrameText, KeepsAFrameWhoseTextIsNotUtf8) {
  json frame = {{"error", std::string("bad \xFF byte")}};
  EXPECT_EQ(rpc::frame_text(frame), "{\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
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
    auto writer = std::make_shared<rpc::FrameWriter>(fds[1]);
    rpc::HeadlessApp app(nullptr, writer);
    for (auto event : kAppEvents) app.emit(event, json{{"n", 1}});
    // A text that is not JSON stays the text it is.
    app.emit(AppEvent::game_exit, "not {json");
    app.emit(AppEvent::game_exit, "{\"a\":1}");
  }
  close(fds[1]);
  std::string expected;
  for (auto event : kAppEvents)
    expected += "{\"event\":\"" + std::string(event.name()) +
                "\",\"payload\":{\"n\":1},\"type\":\"event\"}\n";
  expected += R"({"event":"game-exit","payload":"not {json","type":"event"})"
              "\n";
  expected += R"({"event":"game-exit","payload":"{\"a\":1}","type":"event"})"
              "\n";
  EXPECT_EQ(drain(fds[0]), expected);
  close(fds[0]);
}

}  // namespace
