// Java discovery through the core's line protocol, against the machine's own JDK.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/core_process.h"
#include "tests/support/java_stand_ins.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;

namespace {

using test_support::at;

// Each entry is compared as a whole object, so one with a key beyond major and path would not
// match. A result that is no array counts as not listed.
bool lists(const json::value& result, std::uint64_t major, const std::string& path) {
  const json::array* javas = result.if_array();
  if (!javas) return false;
  for (const auto& java : *javas)
    if (java == json::value{{"major", major}, {"path", path}}) return true;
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
  // With no frame the value becomes JSON null, which then fails the checks below instead of
  // emptying an optional.
  json::value frame = core.read_frame().value_or(nullptr);
  ASSERT_EQ(at(frame, "type"), "response") << frame;
  ASSERT_TRUE(at(frame, "result").is_array()) << frame;
  // The core lists resolved paths, so symlinks are followed here too; canonical throws when this
  // JDK is not installed, which fails the test.
  const std::string jdk17 = fs::canonical("/usr/lib/jvm/java-17-openjdk-amd64/bin/java").string();
  EXPECT_TRUE(lists(at(frame, "result"), 17, jdk17)) << frame;

  // A runtime that appears later is seen once a refresh is asked for.
  const fs::path managed = data_dir / "runtimes/java-21-x64/jdk-21/Contents/Home/bin/java";
  // Written after the first listing, so a cached answer cannot hold it. The file must also exist
  // before canonical can resolve its path below.
  test_support::fake_java(managed, 21);
  ASSERT_TRUE(
      core.send(R"({"id":2,"command":"list_java_installations","arguments":{"refresh":false}})"));
  frame = core.read_frame().value_or(nullptr);
  EXPECT_FALSE(lists(at(frame, "result"), 21, fs::canonical(managed).string()))
      << "served from the cache";
  // Same request as before except for the flag, so only the refresh can explain that Java 21 is
  // now listed.
  ASSERT_TRUE(
      core.send(R"({"id":3,"command":"list_java_installations","arguments":{"refresh":true}})"));
  frame = core.read_frame().value_or(nullptr);
  ASSERT_TRUE(at(frame, "result").is_array()) << frame;
  EXPECT_TRUE(lists(at(frame, "result"), 21, fs::canonical(managed).string())) << frame;

  // A string is not taken for a boolean. The raw line is compared here, which also fixes the key
  // order: error, id, type.
  ASSERT_TRUE(
      core.send(R"({"id":4,"command":"list_java_installations","arguments":{"refresh":"yes"}})"));
  EXPECT_EQ(core.read_line(),
            R"({"error":"Invalid or missing argument: refresh","id":4,"type":"response"})");
}

}  // namespace rpc
