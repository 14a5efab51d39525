/*
 * Checks the tools the model may call through run_tool: which addresses count as local, when a
 * server may be asked, how the working root is listed and which files can be read. The two address
 * tests call their functions directly. The others open an AppState on a temporary directory, put
 * files there, pass a model's call to run_tool and look at the text that comes back. That text is
 * a JSON object with one key, for success or failure, so a refused call is compared just like a
 * served one.
 */
#include "core/assistant/plans/read_only_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/assistant/automation/credential_redaction.h"
#include "core/assistant/automation/workspace_tree.h"
#include "core/assistant/plans/tool_calls.h"
#include "core/base/paths.h"
#include "core/game/launch/server_ping.h"
#include "core/state/app_state.h"
#include "tests/support/json_values.h"
#include "tests/support/named_pipes.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;

// The arguments go in as JSON text inside a string, the way chat completion APIs deliver them, so
// run_tool has to parse them a second time. The garbled calls below are built by hand because this
// helper writes well-formed JSON.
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
  test_support::write_file(dir / "ok.txt", "text");
  // The request text is empty unless a row gives one, so by default no local server counts as
  // named.
  auto run = [&](std::string name, const json::value& arguments, std::string request = "") {
    return test_support::run_task(run_tool(**state, call(name, arguments), request));
  };
  // One letter short of list_files: an unknown tool name gives an error text, not a failed call.
  EXPECT_EQ(run("list_file", json::object()), R"({"error":"工具不在许可范围"})");
  EXPECT_EQ(run("read_file", {{"path", "ok.txt"}}), R"({"untrusted_file_data":"text"})");
  EXPECT_EQ(run("read_file", {{"path", "other"}}), R"({"error":"无法读取所选文件"})");
  EXPECT_EQ(run("minecraft_server_status", {{"address", "127.0.0.1:1"}}),
            failure_output(kLocalServerRefused));
  // Named by the player: asked, and the probe's own failure goes back.
  EXPECT_EQ(run("minecraft_server_status", {{"address", "127.0.0.1:1"}}, "查 127.0.0.1:1"),
            failure_output(game::launch::kConnectFailed));
  // Just the start is compared, since the sentence for an unknown instance is not fixed by this
  // test.
  const std::string diagnosed = run("instance_mod_diagnostics", {{"instance_id", "gone"}});
  EXPECT_TRUE(diagnosed.starts_with(R"({"error":")")) << diagnosed;
  // Arguments that are not JSON count as none.
  const json::value garbled = {
      {"function", {{"arguments", "{path: ok.txt"}, {"name", "read_file"}}}};
  // Without arguments there is no path, so the answer is the same refusal that an empty path gets
  // in the table of the last test.
  EXPECT_EQ(test_support::run_task(run_tool(**state, garbled, "")),
            failure_output(base::kOnlyRelativePaths));
}

TEST(ReadOnlyTools, ListFilesSendsTheTreeAsJsonInAStringWithCredentialShapesRedacted) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir / "data");
  ASSERT_TRUE(state) << state.error();
  // More files than kTreeEntriesLookedAt, so the listing has to be cut. Directory order is
  // unspecified, so the two special names created next may fall inside or outside the cut.
  for (int i = 0; i < 250; ++i) test_support::write_file(dir / "data" / std::to_string(i), "x");
  test_support::write_file(dir / "data/password=hunter2", "x");
  fs::create_directories(dir / "data/.ssh");
  const json::value garbled = {{"function", {{"arguments", "[1"}, {"name", "list_files"}}}};
  const json::value output =
      test_support::parse_json(test_support::run_task(run_tool(**state, garbled, "")));
  ASSERT_EQ(output.as_object().size(), 1u) << output;
  // Parsed twice: the tool output is JSON, and the value of its one key is a string that holds the
  // tree as JSON again.
  const json::value listed = test_support::parse_json(text(at(output, "untrusted_file_data")));
  auto tree = automation::tree(dir / "data");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(listed, automation::redact_values(*tree));
  EXPECT_EQ(at(listed, "folder"), "data");
  // The folder's first 200 entries, the private one left out, the shaped
  // name sent as the marker.
  std::size_t looked_at = 0, private_seen = 0, shaped_seen = 0;
  // Walks the unchanged directory again and counts which special names came before the cut. This
  // relies on the iterator giving the same order as it gave the tool.
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    if (looked_at++ == automation::kTreeEntriesLookedAt) break;
    private_seen += entry.path().filename() == ".ssh";
    shaped_seen += entry.path().filename() == "password=hunter2";
  }
  const json::array& entries = at(listed, "entries").as_array();
  // A private entry uses up one of the entries looked at without being listed: with .ssh inside
  // the cut, 200 looked at leave 199 listed.
  EXPECT_EQ(entries.size(), automation::kTreeEntriesLookedAt - private_seen);
  std::size_t markers = 0;
  for (const json::value& entry : entries) {
    EXPECT_NE(text(at(entry, "name")), "password=hunter2");
    EXPECT_NE(text(at(entry, "name")), ".ssh");
    markers += text(at(entry, "name")) == automation::kRedactedCredential;
  }
  // One marker if the credential-shaped name came before the cut, none if it came after.
  EXPECT_EQ(markers, shaped_seen);
}

TEST(ReadOnlyTools, ReadFileGivesSmallUtf8TextUnderTheRootAndNothingElse) {
  test_support::TempDir dir;
  const fs::path data = dir / "data";
  auto state = state::AppState::create(data);
  ASSERT_TRUE(state) << state.error();
  // 16,384 letters of two bytes make exactly 32,768 bytes, so the limit is shown to count bytes
  // and to include its last value. The "a" added for over.txt makes 32,769.
  std::string exact;
  while (exact.size() < kMaxReadBytes) exact += "é";  // two bytes each
  test_support::write_file(data / "exact.txt", exact);
  test_support::write_file(data / "over.txt", exact + "a");
  fs::create_directories(data / "folder");
  // The byte e9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence that never
  // follows, so the text is invalid.
  test_support::write_file(data / "latin1.txt", "caf\xe9");
  test_support::write_file(data / "notes/key.txt", "key: sk-abcdefghijklmnop\n");
  test_support::write_file(data / "sub/provider.json", "{}");
  test_support::write_file(dir / "outside.txt", "outside");
  // Both links point inside the root and are still refused: one is the file itself, the other a
  // directory on the way to it.
  fs::create_symlink(data / "exact.txt", data / "link.txt");
  fs::create_directory_symlink(data / "notes", data / "linked");
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string output;
  };
  const std::string marker(automation::kRedactedCredential);
  // Several private paths here were not created, yet they get the private refusal and not the
  // unreadable one, so the name is judged before the disk is asked. A folder and a pipe share the
  // sentence for large files. In notes/../../outside.txt the second step up leaves the root, which
  // is refused although the path starts in a real folder.
  const std::vector<Case> cases = {
      {"exact.txt", success_output(exact)},
      {"over.txt", failure_output(kFileTooLarge)},
      {"folder", failure_output(kFileTooLarge)},
      {"pipe", failure_output(kFileTooLarge)},
      {"latin1.txt", failure_output(kFileNotUtf8)},
      {"notes/key.txt", success_output("key: " + marker + "\n")},
      {"link.txt", failure_output(base::kNoSymlinks)},
      {"linked/key.txt", failure_output(base::kNoSymlinks)},
      {"sub/provider.json", failure_output(kPrivateFileRefused)},
      {".ssh/id_ed25519", failure_output(kPrivateFileRefused)},
      {".env.local", failure_output(kPrivateFileRefused)},
      {".GIT/config", failure_output(kPrivateFileRefused)},
      {"keys/UPPER.PEM", failure_output(kPrivateFileRefused)},
      {"Library/Keychains/login.db", failure_output(kPrivateFileRefused)},
      {"../outside.txt", failure_output(base::kPathEscapes)},
      {"notes/../../outside.txt", failure_output(base::kPathEscapes)},
      {(dir / "outside.txt").string(), failure_output(base::kPathEscapes)},
      {"missing.txt", failure_output(kFileUnreadable)},
      {"", failure_output(base::kOnlyRelativePaths)},
  };
  for (const Case& c : cases) {
    std::string output;
    // A reader that opened the pipe would wait for a writer for good.
    ASSERT_TRUE(test_support::returns_within(std::chrono::seconds(10), {data / "pipe"}, [&] {
      // Assigned from inside the timed call and compared after it; the ASSERT stops the test
      // before the comparison if the read did not return.
      output = test_support::run_task(run_tool(**state, call("read_file", {{"path", c.path}}), ""));
    })) << c.path;
    EXPECT_EQ(output, c.output) << c.path;
  }
}

}  // namespace
}  // namespace assistant::plans
