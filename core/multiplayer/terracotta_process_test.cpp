/*
 * Checks starting, owning and ending a Terracotta child against a fake one, and the port file,
 * HTTP and exception helpers on their own. The fixture's lab supplies the data folder, the
 * manifest and a scenario for the fake, and its loop runs the coroutines to their results. Tests
 * then compare error sentences, the requests the fake received and whether processes are gone.
 * Ending is triggered by dropping the OwnedProcess, so the lifetime of each start's result
 * matters.
 */
#include "core/multiplayer/terracotta_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/base/strict_json.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/terracotta_fake.h"

namespace multiplayer::terracotta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::error_text;
using test_support::TerracottaLab;

net::Client test_client() {
  net::ClientConfig config;
  config.user_agent = "test";
  return *net::Builder(config).build();
}

// Gone, or only a zombie that nobody here may signal any more.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and just tests whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name stands in parentheses and may contain some itself, so the last ")" is the one that
  // ends it. In "12 (a) b) Z" the state letter is two places after it. Where /proc is missing the
  // text is empty, and a pid that can be signalled counts as alive.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A start's outcome in a form a future can carry.
struct Started {
  std::optional<OwnedProcess> process;
  std::string error;
};

std::string error_text(const Started& started) {
  return started.error;
}

// Holds the lab by reference, so the lab has to outlive the run.
boost::asio::awaitable<Started> starting(const TerracottaLab& lab, base::CancelFlag cancel) {
  auto started = co_await start_process(lab.data(), test_client(), std::move(cancel), std::nullopt,
                                        lab.manifest());
  if (!started) co_return Started{std::nullopt, started.error()};
  co_return Started{std::move(*started), ""};
}

class TerracottaStart : public ::testing::Test {
 protected:
  Started start(base::CancelFlag cancel = nullptr) {
    return loop.run(starting(lab, std::move(cancel)));
  }

  // Declared before the loop and so destroyed after it, as coroutines on the loop refer to the
  // lab.
  TerracottaLab lab;
  test_support::Loop loop;
};

TEST_F(TerracottaStart, TheChildIsIdleOnAPortProvenItsOwnAndEndsWithItsRecord) {
  std::optional<OwnedProcess> process = start().process;
  ASSERT_TRUE(process);
  const pid_t pid = process->pid();
  ASSERT_TRUE(process->api_base().starts_with("http://127.0.0.1:")) << process->api_base();
  const auto port = static_cast<std::uint16_t>(
      std::stoi(process->api_base().substr(process->api_base().rfind(':') + 1)));
  EXPECT_TRUE(owns_api_port(pid, port));
  // The port is open, but this test process is not its listener; the proof has to tell the two
  // apart.
  EXPECT_FALSE(owns_api_port(::getpid(), port));
  EXPECT_FALSE(owns_api_port(0, port));
  // The exact list also shows that nothing was asked before the port was proven, and nothing
  // twice.
  EXPECT_EQ(lab.requests(), (std::vector<std::string>{"/meta", "/state/"}));
  EXPECT_EQ(process->runtime_folder().parent_path(), lab.data() / "components/terracotta/runtime");
  // The first record is still alive and holds the permit.
  EXPECT_EQ(start().error, kBusy);

  const fs::path runtime = process->runtime_folder();
  // Stands in the runtime folder so that the drop has a file to remove; the folder itself is
  // expected to remain.
  test_support::write_file(runtime / "port.json", "{}");
  process.reset();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // collected here, not left to anyone
  EXPECT_FALSE(fs::exists(runtime / "port.json"));
  EXPECT_TRUE(fs::is_directory(runtime));
  EXPECT_TRUE(start().process);  // the permit came back with the record
}

TEST_F(TerracottaStart, AChildThatIsNotTheVettedIdleTerracottaIsRefusedAndEnded) {
  // The lab's request list grows across these cases. The child that exits adds none, the wrong
  // version one and the busy one two. The late one adds three refused "/meta", then one that
  // succeeds and "/state/", which makes 8 in all.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"fault":"exit"})", kExitedAtStart},
      {R"({"version":"0.4.3"})", kWrongVersion},
      {R"({"fault":"busy"})", kNotIdle},
      {R"({"fault":"meta-late"})", ""},
  };
  for (const auto& [scenario, refusal] : cases) {
    lab.scenario(scenario);
    // Removed so that a pid found afterwards comes from this case and not from the one before.
    fs::remove(lab.home() / "terracotta-fake.pid");
    // The temporary result dies at the end of this statement, and with it the child, even where
    // the start succeeds. The next line can therefore expect it gone.
    EXPECT_EQ(start().error, refusal) << scenario;
    if (const auto pid = lab.fake_pid()) EXPECT_TRUE(gone(*pid)) << scenario;
  }
  // "/meta" of 0.4.3; "/meta" and "/state/" when busy; three refused "/meta" when late.
  EXPECT_EQ(lab.requests().size(), 1u + 2u + 5u);
}

TEST_F(TerracottaStart, ACancelledStartEndsTheChild) {
  // Already true when the start begins, so the first step that reads it stops the start.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error_text(start(cancel)), kCancelled);
}

TEST_F(TerracottaStart, APortSomeoneElseListensOnIsNeverUsedAndTheStartTimesOut) {
  // The listener belongs to this test process. The fake publishes its port, lsof finds no such
  // socket for the child's pid, and the start keeps polling until its limit.
  std::uint16_t foreign = 0;
  const int listener = test_support::listen_on_loopback_port(foreign);
  ASSERT_GE(listener, 0);
  lab.scenario(R"({"fault":"foreign-port","foreign_port":)" + std::to_string(foreign) + "}");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(start()), kStartTimedOut);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, kStartLimit);
  // The slack covers the last round, which may begin just before the deadline and still has to
  // wait for lsof.
  EXPECT_LT(took, kStartLimit + 5s);
  ASSERT_TRUE(lab.fake_pid());
  EXPECT_TRUE(gone(*lab.fake_pid()));
  EXPECT_TRUE(lab.requests().empty());  // nothing was asked on the foreign port
  ::close(listener);
}

TEST_F(TerracottaStart, AnEndedChildLeavesNothingOfItsGroupBehind) {
  lab.scenario(R"({"fault":"leave-child"})");
  std::optional<OwnedProcess> process = start().process;
  ASSERT_TRUE(process);
  const auto child = lab.fake_child_pid();
  ASSERT_TRUE(child);
  const Query scanning{{"player", "Kestrove"}};
  // The leader ends on this request, leaving its child in the group.
  EXPECT_NE(error_text(loop.run(process->set_state("/state/scanning", scanning))), "");
  // The leader's end shows up with some delay. With no cancel flag and no LAN check, what decides
  // here is whether the child has ended.
  ASSERT_TRUE(test_support::eventually(
      [&] { return error_text(process->check(nullptr, false, 0)) == kExited; }));
  // The ended leader is noticed before lsof or a request is tried.
  EXPECT_EQ(error_text(loop.run(process->set_state("/state/scanning", scanning))), kNotOurs);
  // Noticing the leader's end neither collects it nor signals its group, so the group's id is
  // still reserved for the drop to use.
  EXPECT_FALSE(gone(*child));
  const pid_t leader = process->pid();
  process.reset();
  // The orphaned child is not ours to wait for, so its end is polled.
  EXPECT_TRUE(test_support::eventually([&] { return gone(*child); }));
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
}

TEST(TerracottaPortFile, OnlyTwoBytesOfAPlainFileNameAPort) {
  test_support::TempDir root;
  // The lengths are given explicitly because a plain literal would stop at its first zero byte.
  // 0x9C40 is 40000; 257 bytes is one over the file limit.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {std::string("\x9c\x40", 2), 40000},
      {std::string("\x00\x00", 2), std::nullopt},
      {std::string("\x00\x01\x02", 3), std::nullopt},
      {"", std::nullopt},
      {std::string(257, 'x'), std::nullopt},
  };
  for (const auto& [content, port] : cases) {
    test_support::write_file(root / "lock", content);
    EXPECT_EQ(read_port(root / "lock"), port) << content.size();
  }
  // The target is a valid lock file, so the link alone accounts for the refusal.
  test_support::write_file(root / "lock", std::string("\x9c\x40", 2));
  fs::create_symlink(root / "lock", root / "link");
  EXPECT_EQ(read_port(root / "link"), std::nullopt);
  EXPECT_EQ(read_port(root / "missing"), std::nullopt);
}

TEST(TerracottaInterface, AnswersAreBoundedJsonAndFailuresHaveTheirSentences) {
  test_support::HttpsFake server({}, /*tls=*/false);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  server.route("", "/ok", {.body = R"({"state":"waiting"})"});
  server.route("", "/empty", {.body = ""});
  server.route("", "/refused", {.status = 503, .body = "{}"});
  // Following the redirect would reach a good answer, so kRefused shows that it was not followed.
  server.route("", "/moved", {.status = 302, .redirect_to = base + "/ok"});
  // The two quotes bring the body to 65538 bytes, valid JSON but over the limit.
  server.route("", "/large", {.body = "\"" + std::string(kAnswerBytes, 'x') + "\""});
  server.route("", "/text", {.body = "not json"});
  // The head arrives with a good status and the body stops after 10 of 1000 bytes, so this is a
  // broken answer rather than none.
  server.route("", "/cut", {.body = std::string(1000, ' '), .cut_after = 10});
  // The head is held back for 5 s against a limit of 2 s, so no status is seen.
  server.route("", "/slow", {.body = "{}", .stall_head = true, .stall_time = 5s});
  auto client = http_client();
  ASSERT_TRUE(client) << client.error();
  test_support::Loop loop;
  auto answer = [&](std::string path, Query query = {}) {
    return loop.run(get(base, path, query, *client));
  };
  EXPECT_EQ(json::text_member(*answer("/ok"), "state"), "waiting");
  EXPECT_TRUE(answer("/empty")->is_null());
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/refused", kRefused},    {"/moved", kRefused},    {"/large", kAnswerTooLarge},
      {"/text", kAnswerNotJson}, {"/cut", kAnswerBroken}, {"/slow", kNoAnswer},
  };
  for (const auto& [path, refusal] : cases) EXPECT_EQ(error_text(answer(path)), refusal) << path;
  EXPECT_TRUE(answer("/ok", {{"room", "U/AB CD"}, {"player", "Kestrove"}}));
  // "/" is escaped as %2F and the space becomes "+", and the pairs keep their order.
  EXPECT_EQ(server.requests().back().target, "/ok?room=U%2FAB+CD&player=Kestrove");
}

TEST(TerracottaInterface, ExceptionTypesBecomeTheirSentences) {
  // Two types share each of the first two sentences. A number outside 0 to 4, a fraction form, a
  // string and a missing type all fall back to kSessionInvalid.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"state":"exception","type":0})", kNoDirect},
      {R"({"state":"exception","type":1})", kNoDirect},
      {R"({"state":"exception","type":2})", kNetworkExited},
      {R"({"state":"exception","type":3})", kNetworkExited},
      {R"({"state":"exception","type":4})", kLanPortClosed},
      {R"({"state":"exception","type":5})", kSessionInvalid},
      {R"({"state":"exception","type":-1})", kSessionInvalid},
      {R"({"state":"exception","type":1.0})", kSessionInvalid},
      {R"({"state":"exception","type":"1"})", kSessionInvalid},
      {R"({"state":"exception"})", kSessionInvalid},
  };
  for (const auto& [answer, sentence] : cases)
    EXPECT_EQ(exception(*base::parse(answer)), sentence) << answer;
}

}  // namespace
}  // namespace multiplayer::terracotta
