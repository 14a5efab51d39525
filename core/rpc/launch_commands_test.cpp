// The game commands over the line protocol, answered by the built core.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CoreLaunch;
using test_support::CoreProcess;

TEST(LaunchCommands, StopAndCancelAnswerFromTheTables) {
  test_support::TempDir home;
  CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", (home / "data").string()},
                {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  CoreProcess core(KESTROVE_CORE_EXE, launch);
  ASSERT_TRUE(core.read_line());  // ready

  struct Case {
    std::string request, response;
  };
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
  for (const auto& c : cases) {
    ASSERT_TRUE(core.send(c.request));
    EXPECT_EQ(core.read_line().value_or("<none>"), c.response) << c.request;
  }
}

}  // namespace
