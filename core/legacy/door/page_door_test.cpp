// The page's bytes for an outcome: compact JSON, a sentence as one JSON
// string, and the writer's refusal of a value too deep to write; which calls
// keep the core busy.

#include "core/legacy/door/page_door.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace legacy::door {
namespace {

using Bytes = std::expected<std::string, std::string>;

TEST(PageAnswer, WritesValuesSentencesAndRefusesWhatCannotBeWritten) {
  EXPECT_EQ(page_answer(json::value{{"b", 1}, {"a", nullptr}}), Bytes(R"({"a":null,"b":1})"));
  EXPECT_EQ(page_answer(json::value{{"b", 1}, {"a", nullptr}}, rpc::AnswerOrder::as_built),
            Bytes(R"({"b":1,"a":null})"));
  EXPECT_EQ(page_answer(json::value(nullptr)), Bytes("null"));
  EXPECT_EQ(page_answer(fail("这个实例没有运行")), Bytes(std::unexpected("\"这个实例没有运行\"")));
  // A file name or sentence with quotes, backslashes and control characters
  // still gives one valid JSON text.
  EXPECT_EQ(page_answer(json::value{{"name", "a\"b\\c\n\x01"}}),
            Bytes(R"({"name":"a\"b\\c\n\u0001"})"));
  EXPECT_EQ(page_answer(fail("“x\"\t”")), Bytes(std::unexpected(R"("“x\"\t”")")));

  json::value deep = json::array{};
  for (int level = 0; level < 300; ++level) deep = json::array{std::move(deep)};
  auto refused = page_answer(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\"JSON writer: the value nests deeper than 256 levels\"");

  EXPECT_EQ(command_not_found("snapshot "), "Command snapshot  not found");
}

// A close while only the frame's refresh runs quits without asking; any other
// call still running makes it ask.
TEST(PageDoor, OnlyTheFramesRefreshLeavesTheCoreIdle) {
  for (const char* read : {"snapshot", "instance_list", "touch_bar_update"})
    EXPECT_FALSE(keeps_core_busy(read)) << read;
  for (const char* work : {"save_settings", "import_mod", "external_login", "snapshots", ""})
    EXPECT_TRUE(keeps_core_busy(work)) << work;
}

}  // namespace
}  // namespace legacy::door
