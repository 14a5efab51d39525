// Java discovery through the core's line protocol, against the machine's own JDK.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/support/core_process.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

bool lists(const nlohmann::json& result, std::uint64_t major, const std::string& path) {
  for (const auto& java : result)
    if (java == nlohmann::json{{"major", major}, {"path", path}}) return true;
  return false;
}

}  // namespace

TEST(JavaCommands, ListJavaInstallationsAnswersWithTheMachinesJdk) {
  test_support::TempDir home;
  const fs::path data_dir = home / "data";
  test_support::CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                {"KESTROVE_LEGACY_GUI", std::nullopt},
                {"XDG_CONFIG_HOME", (home / "config").string()}};
  launch.working_dir = home.path();
  test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
  ASSERT_TRUE(core.read_line());  // ready

  ASSERT_TRUE(core.send(R"({"id":1,"command":"list_java_installations","arguments":{}})"));
  auto frame = core.read_frame();
  ASSERT_EQ(frame["type"], "response") << frame.dump();
  ASSERT_TRUE(frame["result"].is_array()) << frame.dump();
  const std::string jdk17 = fs::canonical("/usr/lib/jvm/java-17-openjdk-amd64/bin/java").string();
  EXPECT_TRUE(lists(frame["result"], 17, jdk17)) << frame.dump();

  // A runtime that appears later is seen once a refresh is asked for.
  const fs::path managed = data_dir / "runtimes/java-21-x64/jdk-21/Contents/Home/bin/java";
  test_support::fake_java(managed, 21);
  ASSERT_TRUE(
      core.send(R"({"id":2,"command":"list_java_installations","arguments":{"refresh":false}})"));
  frame = core.read_frame();
  EXPECT_FALSE(lists(frame["result"], 21, fs::canonical(managed).string()))
      << "served from the cache";
  ASSERT_TRUE(
      core.send(R"({"id":3,"command":"list_java_installations","arguments":{"refresh":true}})"));
  frame = core.read_frame();
  ASSERT_TRUE(frame["result"].is_array()) << frame.dump();
  EXPECT_TRUE(lists(frame["result"], 21, fs::canonical(managed).string())) << frame.dump();

  ASSERT_TRUE(
      core.send(R"({"id":4,"command":"list_java_installations","arguments":{"refresh":"yes"}})"));
  EXPECT_EQ(core.read_line(),
            R"({"error":"Invalid or missing argument: refresh","id":4,"type":"response"})");
}
