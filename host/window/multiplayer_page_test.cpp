// The 联机 page in a real window over the test-build core: the fake game
// opens its world to LAN on a real game server, the page hosts it over the
// relay fake and shows the code, a second instance of the same version joins
// from that code and its game lists the address, and a real game client logs
// in offline through the joined entrance; both rooms are stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/launch/launch_options.h"
#include "core/multiplayer/hosting_advice.h"
#include "core/multiplayer/multiplayer_join.h"
#include "core/multiplayer/sessions.h"
#include "core/state/app_state.h"
#include "host/window/page_service.h"
#include "relay/invite.h"
#include "tests/support/game_client.h"
#include "tests/support/host_run.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/relay_fake.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

std::string field_value(platform::web::Window& window, const std::string& selector) {
  auto value = page_eval(
      window, "return document.querySelector(" + json::quoted(selector) + ")?.value ?? null;");
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

class MultiplayerPage : public ::testing::Test {
 protected:
  // Desktop unless a test of both shells says otherwise.
  test_support::PageShell shell = test_support::PageShell::desktop;
  void SetUp() override {
    fs::create_directories(data);
    test_support::seed_launchable_instance(
        data,
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory}");
    // The fake version runs the game of release 1.20.1.
    const fs::path version = data / "cache/versions/fake-1/fake-1.json";
    auto document = base::parse(test_support::read_file(version));
    ASSERT_TRUE(document);
    document->as_object()["clientVersion"] = "1.20.1";
    test_support::write_file(version, json::compact(*document));
    // A friend's instance of the same version beside the host's.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      state::Instance friend_instance = db.instances.at(0);
      friend_instance.id = "friend";
      friend_instance.name = "Friend";
      friend_instance.game_dir = (data / "instances/friend").string();
      db.instances.push_back(friend_instance);
    }));
    fs::create_directories(data / "instances/friend");
    test_support::write_file(data / "instance-options/friend.json",
                             test_support::read_file(data / "instance-options/inst.json"));
    ASSERT_NE(server.port(), 0);
    // The host's game opens its world on the game server's port; both games serve the bridge.
    test_support::write_file(data / "instances/inst/fake-game.txt",
                             "lan " + std::to_string(server.port()) + "\nbridge\nwait\n");
    test_support::write_file(data / "instances/friend/fake-game.txt", "bridge\nwait\n");
  }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(shell, data, drive);
  }
  static void launch(platform::web::Window& window, const std::string& id) {
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(click_on(window, "[data-manage='" + id + "']"));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#game-bridge[data-ready=true]')", 60s))
        << page_text(window, "#page");
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::GameServer server;
  test_support::RelayFake relay;
};

// The page's main path, in the desktop host and in the legacy window.
class MultiplayerPageInBothShells : public MultiplayerPage,
                                    public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  MultiplayerPageInBothShells() { shell = GetParam(); }
};

TEST_P(MultiplayerPageInBothShells, HostsTheOpenWorldOverTheRelayAndAFriendJoinsAndPlays) {
  ASSERT_NE(relay.port(), 0);
  std::string code, address;
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    launch(window, "inst");
    launch(window, "friend");

    // 开房: the open world over the relay; the code comes with the session.
    ASSERT_TRUE(click_on(window, "[data-page='multiplayer']"));
    ASSERT_TRUE(set_value(window, "[name='host-instance']", "inst"));
    ASSERT_TRUE(set_value(window, "[name='host-mode']", "world"));
    ASSERT_TRUE(set_value(window, "[name='host-network']", "relay"));
    ASSERT_TRUE(click_on(window, "[data-action='host-start']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#multiplayer-hosted').hidden", 60s))
        << page_text(window, "#multiplayer-host");
    code = field_value(window, "#multiplayer-hosted [data-field='code']");
    EXPECT_TRUE(code.starts_with("VL1-")) << code;
    EXPECT_EQ(page_text(window, "#multiplayer-hosted [data-field='address']"),
              "127.0.0.1:" + std::to_string(server.port()));

    // 加入: the friend's instance takes the code; its game lists the address.
    ASSERT_TRUE(set_value(window, "[name='join-instance']", "friend"));
    ASSERT_TRUE(set_value(window, "[name='join-code']", code));
    ASSERT_TRUE(click_on(window, "[data-action='join-start']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#multiplayer-joined').hidden", 60s))
        << page_text(window, "#multiplayer-join");
    address = field_value(window, "#multiplayer-joined [data-field='address']");
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_EQ(page_text(window, "#multiplayer-joined [data-field='added_to_game']"),
              "已添加到游戏的多人游戏列表");
    EXPECT_EQ(page_text(window, "#multiplayer-joined [data-field='note']"), multiplayer::kJoinNote);

    // A real client logs in offline through the friend's entrance.
    const test_support::GameVisit visit = test_support::visit_game(address, "Guest", "hello");
    EXPECT_TRUE(visit.joined) << visit.errors;
    EXPECT_EQ(visit.player, "Guest");

    // 房间: both rooms run; each is stopped.
    ASSERT_TRUE(page_wait(window,
                          "document.querySelectorAll('#multiplayer-rooms li[data-status=running]')"
                          ".length === 2",
                          20s))
        << page_text(window, "#multiplayer-rooms");
    ASSERT_TRUE(
        test_support::save_capture(window, fs::current_path() / "captures/multiplayer.png"));
    ASSERT_TRUE(page_eval(
        window, "document.getElementById('multiplayer-join').scrollIntoView(); return true;"));
    ASSERT_TRUE(
        test_support::save_capture(window, fs::current_path() / "captures/multiplayer-rooms.png"));
    for (int stopped = 1; stopped <= 2; ++stopped) {
      ASSERT_TRUE(
          click_on(window, "#multiplayer-rooms li[data-status=running] [data-action='room-stop']"));
      ASSERT_TRUE(
          page_wait(window,
                    "document.querySelectorAll('#multiplayer-rooms li[data-status=stopped]')"
                    ".length === " +
                        std::to_string(stopped),
                    60s))
          << page_text(window, "#multiplayer-rooms");
    }
    for (const std::string id : {"inst", "friend"}) {
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-manage='" + id + "']"));
      ASSERT_TRUE(click_on(window, "[data-action='stop']"));
      EXPECT_TRUE(page_wait(window, "!document.querySelector('#game-bridge')", 60s));
    }
  });
  EXPECT_EQ(status, 0);
  const std::string listed = test_support::read_file(data / "instances/friend/bridge-servers.txt");
  EXPECT_NE(listed.find(address), std::string::npos) << listed;
  EXPECT_NE(listed.find(multiplayer::kServerEntryName), std::string::npos) << listed;
}

TEST_F(MultiplayerPage, TheFormsShowWhatEachChoiceNeedsAndTheCoresRefusalsAsText) {
  // The built-in AI service has its credential; its address leads nowhere useful.
  test_support::ScopedVariable key("KESTROVE_TEST_AI_SERVICE_KEY", "built-in-test-credential");
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='multiplayer']"));
    // A direct address is asked for and its risk told.
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('[name=host-address]').closest('.field').hidden"));
    ASSERT_TRUE(set_value(window, "[name='host-network']", "direct"));
    EXPECT_TRUE(page_wait(
        window, "!document.querySelector('[name=host-address]').closest('.field').hidden"));
    EXPECT_EQ(page_text(window, "[data-field='direct-warning']"),
              "直连地址没有任何保护：能访问这个地址的人都可以用任意名字进入。");
    // Terracotta's component is described.
    ASSERT_TRUE(set_value(window, "[name='host-network']", "terracotta"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-field=terracotta]')", 20s))
        << page_text(window, "#multiplayer-terracotta");
    EXPECT_TRUE(page_text(window, "[data-field='terracotta']").starts_with("0.4.2"));
    // No provider answers: the advice is the machine's own estimate.
    ASSERT_TRUE(click_on(window, "[data-action='host-recommend']"));
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('[data-field=advice]').textContent === " +
                              json::quoted(multiplayer::kLocalAdviceReason),
                          60s))
        << page_text(window, "[data-field='advice']");
    const int memory = std::stoi(field_value(window, "[name='host-memory']"));
    EXPECT_GE(memory, 512);
    EXPECT_EQ(memory % 256, 0);
    // A pasted text that is no code: the core's sentence as it came.
    ASSERT_TRUE(set_value(window, "[name='join-code']", "<b>hello</b>"));
    ASSERT_TRUE(click_on(window, "[data-action='join-start']"));
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('#multiplayer-join .status.failed')", 20s));
    EXPECT_EQ(page_text(window, "#multiplayer-join .status"), relay::kNotACode);
    EXPECT_EQ(page_text(window, "#multiplayer-rooms"), "房间刷新还没有房间");
    // A quit the core refused while a server saves is told as a notice.
    const std::string saving(multiplayer::kServersKeptRunning);
    const std::string message =
        json::compact(json::object{{"event", "multiplayer-shutdown-error"}, {"payload", saving}});
    ASSERT_TRUE(page_eval(
        window, "window.__quonReceive('core:event', " + json::quoted(message) + "); return true;"));
    EXPECT_TRUE(page_wait(window,
                          "[...document.querySelectorAll('.notice.failed')].some((n) => "
                          "n.textContent === " +
                              json::quoted(saving) + ")"));
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, MultiplayerPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
