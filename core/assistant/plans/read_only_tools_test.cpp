#include "core/assistant/plans/read_only_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/assistant/plans/tool_calls.h"
#include "core/game/launch/server_ping.h"
#include "core/state/app_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

json::value call(std::string name, const json::value& arguments) {
  return json::object{{"function", {{"arguments", json::compact(arguments)}, {"name", name}}},
                      {"id", "c"}};
}

TEST(ReadOnlyTools, LocalAddressesAreKnownInEveryForm) {
  struct Case {
    std::string address;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"172.32.0.1", false},
      {"192.168.1.5", true},
      {"169.254.0.9", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fd12::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_address(boost::asio::ip::make_address(c.address)), c.local) << c.address;
}

TEST(ReadOnlyTools, ALocalServerIsAskedOnlyWhenThePlayerNamedIt) {
  struct Case {
    std::string address;
    std::string request;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:25565", "看看我的服务器", false},
      {"127.0.0.1:25565", "查一下 127.0.0.1:25565 的状态", true},
      {"localhost", "查询服务器", false},
      {"LocalHost:25566", "查询 localhost 上的服务器", true},
      {"[::1]:25565", "查询服务器", false},
      {"192.168.1.20", "局域网服务器", false},
      {"[fd00::5]:25565", "查询服务器", false},
      {"8.8.8.8", "查询服务器", true},
      {"", "查询服务器", true},  // the probe refuses it with its own sentence
  };
  for (const Case& c : cases) {
    auto checked = test_support::run_task(check_status_host(c.address, c.request));
    EXPECT_EQ(checked.has_value(), c.allowed) << c.address;
    if (!checked) {
      EXPECT_EQ(checked.error(), kLocalServerRefused);
    }
  }
}

TEST(ReadOnlyTools, EachCallGetsItsOutputAndAFailureNeverEndsTheRequest) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir.path());
  ASSERT_TRUE(state) << state.error();
  FileTools files{.list_files =
                      [] {
                        return Result<json::value>(json::object{{"a", 1}});
                      },
                  .read_file = [](std::string_view path) -> Result<std::string> {
                    if (path == "ok.txt") return std::string("text");
                    return fail("无法读取所选文件");
                  }};
  auto run = [&](std::string name, const json::value& arguments, std::string request = "") {
    return test_support::run_task(run_tool(**state, call(name, arguments), request, files));
  };
  EXPECT_EQ(run("list_files", json::object()), R"({"untrusted_file_data":"{\"a\":1}"})");
  EXPECT_EQ(run("list_file", json::object()), R"({"error":"工具不在许可范围"})");
  EXPECT_EQ(run("read_file", {{"path", "ok.txt"}}), R"({"untrusted_file_data":"text"})");
  EXPECT_EQ(run("read_file", {{"path", "other"}}), R"({"error":"无法读取所选文件"})");
  EXPECT_EQ(run("minecraft_server_status", {{"address", "127.0.0.1:1"}}),
            failure_output(kLocalServerRefused));
  // Named by the player: asked, and the probe's own failure goes back.
  EXPECT_EQ(run("minecraft_server_status", {{"address", "127.0.0.1:1"}}, "查 127.0.0.1:1"),
            failure_output(game::launch::kConnectFailed));
  const std::string diagnosed = run("instance_mod_diagnostics", {{"instance_id", "gone"}});
  EXPECT_TRUE(diagnosed.starts_with(R"({"error":")")) << diagnosed;
  // Without the file tools their names are not offered.
  EXPECT_EQ(test_support::run_task(run_tool(**state, call("list_files", json::object()), "", {})),
            failure_output(kToolNotAllowed));
}

}  // namespace
}  // namespace assistant::plans
