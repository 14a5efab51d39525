// The whole launcher in a real window: a game server's status read on the
// 服务器 page from a real server implementation as a card, and the question
// the host asks when the window closes while a game runs; hosts run one after
// the other, each quit while its core keeps a game and sends events.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <string>

#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/page_service.h"
#include "host/window/touch_bar_binding.h"
#include "platform/spawn.h"
#include "platform/web_view/main_thread.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/status_servers.h"
#include "tests/support/temp_dir.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::capture_page;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::read_capture;
using test_support::save_capture;
using test_support::set_value;

constexpr const char* kQuitQuestion = "仍有游戏、任务或未确认的计划";
// The desktop window names the game that runs, by its instance's name.
constexpr const char* kFakeGameRuns = "「Fake」还在运行";
// A game whose instance the list does not hold.
constexpr const char* kUnnamedGameRuns = "1 个游戏还在运行：未命名的实例";

using test_support::answer_message;
using test_support::end_games_in;
using test_support::message_shows;

class WindowWith : public ::testing::Test {
 protected:
  // Desktop unless a test of both shells says otherwise.
  test_support::PageShell shell = test_support::PageShell::desktop;
  void SetUp() override {
    fs::create_directories(data);
    fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(shell, data, drive);
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

// Desktop only: the host answers the server status itself, with the
// description's runs and the icon; the core's answer has neither.
TEST_F(WindowWith, AGameServersStatusShowsAsACard) {
  test_support::StatusPeer peer(KESTROVE_STATUS_SERVER_DIR);
  ASSERT_TRUE(peer.port()) << "scripts/setup installs the peer server";
  fs::path capture = home / "servers.png";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='servers']"));
    ASSERT_TRUE(set_value(window, "[name='address']", "localhost:" + std::to_string(*peer.port())));
    ASSERT_TRUE(click_on(window, "#page form [type='submit']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#server-status [data-field=version]')", 60s))
        << page_text(window, "#page .status");
    EXPECT_EQ(page_text(window, "#server-status [data-field=version]"), "1.20.1");
    EXPECT_EQ(page_text(window, "#server-status [data-field=protocol]"), "763");
    EXPECT_EQ(page_text(window, "#server-status [data-field=online_players]"), "2");
    EXPECT_EQ(page_text(window, "#server-status [data-field=max_players]"), "20");
    // The sample is the players' names, never the answer's raw list.
    EXPECT_EQ(page_text(window, "#server-status [data-field=sample_players]"), "Alex、Steve");
    EXPECT_EQ(page_text(window, "#server-status [data-field=title]"), "Kestrove test");
    // The title shows once; the description's other lines under it.
    EXPECT_EQ(page_text(window, "#server-status [data-field=description]"), "second line");
    EXPECT_FALSE(page_text(window, "#server-status [data-field=note]").empty());
    // The description in its colours and formats, as styled text.
    auto looks = page_eval(window, R"js(
      return [...document.querySelectorAll('#server-status [data-field=title] span')].map((s) =>
        [s.textContent, getComputedStyle(s).color, getComputedStyle(s).fontWeight]);)js");
    ASSERT_TRUE(looks) << looks.error();
    EXPECT_EQ(*looks, test_support::parse_json(R"j([["Kestrove ", "rgb(85, 255, 85)", "400"],
                                                   ["test", "rgb(85, 255, 85)", "700"]])j"));
    // The server's icon, drawn: its top half red, its bottom half blue.
    auto icon = page_eval(window, R"js(
      const img = document.querySelector('#server-status img.server-icon');
      if (!img) return null;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      return [img.naturalWidth, img.naturalHeight, [...context.getImageData(10, 10, 1, 1).data],
              [...context.getImageData(10, 50, 1, 1).data]];)js");
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(*icon, test_support::parse_json("[64, 64, [255, 0, 0, 255], [0, 0, 255, 255]]"));
    std::string card = page_text(window, "#server-status");
    for (const char* raw : {"online_players", "status_latency_ms", "reachable", "max_players",
                            "title_source", "[\"", "true"})
      EXPECT_EQ(card.find(raw), std::string::npos) << raw << " in " << card;
    ASSERT_TRUE(save_capture(window, capture));
    // Kept beside the other pages' captures.
    fs::create_directories(fs::current_path() / "page-captures");
    EXPECT_TRUE(save_capture(window, fs::current_path() / "page-captures" / "server-card.png"));
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
  });
  EXPECT_EQ(status, 0);
  std::string read = read_capture(capture);
  EXPECT_NE(read.find("Steve"), std::string::npos) << read;
}

// In the desktop host and in the legacy window.
class WindowWithInBothShells : public WindowWith,
                               public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  WindowWithInBothShells() { shell = GetParam(); }
};

TEST_P(WindowWithInBothShells, ClosingWhileAGameRunsAsksFirst) {
  test_support::seed_launchable_instance(data, "--username ${auth_player_name}");
  fs::path capture = home / "running.png";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-manage='inst']"));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')", 60s));
    ASSERT_TRUE(save_capture(window, capture));

    // 取消 keeps the window and the game.
    const std::string question =
        shell == test_support::PageShell::desktop ? kFakeGameRuns : kQuitQuestion;
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
    ASSERT_TRUE(answer_message(question, 0));
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')"));
    // 退出 ends the host; the game is left to run.
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
    ASSERT_TRUE(answer_message(question, 1));
  });
  EXPECT_EQ(status, 0);
  end_games_in(data / "instances/inst");
  std::string read = read_capture(capture);
  EXPECT_NE(read.find("Ferrum"), std::string::npos) << read;
}

// The window's own question reads in the language the pages show.
TEST_P(WindowWithInBothShells, TheQuitQuestionIsAskedInThePagesLanguage) {
  test_support::seed_launchable_instance(data, "--username ${auth_player_name}");
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(test_support::set_value(window, "select[name=language]", "en"));
    ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
    ASSERT_TRUE(page_wait(window, "document.documentElement.lang === 'en'"));
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(click_on(window, "[data-manage='inst']"));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')", 60s));
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
    // The desktop window names the game; the legacy one asks its general question.
    ASSERT_TRUE(answer_message(shell == test_support::PageShell::desktop
                                   ? "“Fake” is still running"
                                   : "Games, tasks or unconfirmed plans are still there",
                               1));
  });
  EXPECT_EQ(status, 0);
  end_games_in(data / "instances/inst");
}

INSTANTIATE_TEST_SUITE_P(Shells, WindowWithInBothShells, test_support::kBothShells,
                         test_support::shell_name);

// Forwards every page command to a core that keeps a game (the fake core's
// "--busy"), and the core's events to the window.
class BusyCoreService final : public window::PageService {
 public:
  BusyCoreService(boost::asio::io_context& io, const fs::path& data)
      : client_(io.get_executor(),
                host::link::ClientSetup{
                    .binary = KESTROVE_FAKE_CORE_EXE,
                    .data_dir = data.string(),
                    .arguments = {"--busy"},
                    .on_event = [hook = hook_](std::string_view name, std::string_view payload) {
                      window::EventHook h;
                      {
                        std::lock_guard lock(hook->mutex);
                        h = hook->hook;
                      }
                      if (h) h(std::string(name), std::string(payload));
                    }}) {}
  boost::asio::awaitable<Result<std::string>> legacy_invoke(std::string command,
                                                            json::value arguments) override {
    co_return co_await client_.call(host::link::kNoDeadline, std::move(command),
                                    std::move(arguments));
  }
  boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline deadline,
                                                     std::string command,
                                                     json::value arguments) override {
    co_return co_await client_.call(deadline, std::move(command), std::move(arguments));
  }
  boost::asio::awaitable<std::set<std::string>> running_ids() override {
    co_return std::set<std::string>{"inst"};
  }
  json::object settings() override { return {}; }
  host::link::Client& core() override { return client_; }
  void set_event_hook(window::EventHook h) override {
    std::lock_guard lock(hook_->mutex);
    hook_->hook = std::move(h);
  }
  boost::asio::awaitable<void> check_connectivity(host::link::Deadline) override { co_return; }

 private:
  struct Hook {
    std::mutex mutex;
    window::EventHook hook;
  };
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
  host::link::Client client_;
};

constexpr std::string_view kQuietIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/page.js"></script></head><body></body></html>)";
constexpr std::string_view kQuietPage = R"(
const shell = window.__KESTROVE_SHELL__;
window.call = (command, args) => shell.invoke(command, args).then((v) => ({ok: v}), (e) => ({error: String(e?.message ?? e)}));
window.ready = true;
)";
const platform::EmbeddedFile kQuietPages[] = {{"index.html", kQuietIndex}, {"page.js", kQuietPage}};

// Desktop only: the host's own quit over a fake core's page service.
// Each host's late events, main-loop posts and hooks must find nothing of
// it in the next one: run under the sanitizers, a late one that reached a
// host that has gone shows here.
TEST(HostsOneAfterAnother, EachQuitsWhileItsGameRunsAndLeavesNothingBehind) {
  constexpr int kHosts = 20;
  for (int round = 0; round < kHosts; ++round) {
    test_support::TempDir data;
    int status = test_support::run_host_with(
        {.data_dir = data.path().string(), .offline_id = {}, .pages = kQuietPages},
        [&](boost::asio::io_context& io) -> std::unique_ptr<window::PageService> {
          return std::make_unique<BusyCoreService>(io, data.path());
        },
        [&](platform::web::Window& window) {
          ASSERT_TRUE(page_wait(window, "window.ready === true", 90s)) << "round " << round;
          // The core runs; its events keep coming while the host quits.
          ASSERT_TRUE(page_eval(window, "return await call('echo', {});")) << "round " << round;
          // The host asks first, while its core still runs: a flood that the
          // page cannot keep up with ends the core's link by design, and a
          // host whose core has gone quits without asking.
          ASSERT_TRUE(page_eval(window, "call('plugin:window|close'); return true;"));
          ASSERT_TRUE(message_shows(kUnnamedGameRuns)) << "round " << round;
          ASSERT_TRUE(page_eval(window,
                                "call('flood', {count: 20000, event: 'game-exit', payload: "
                                "{id: 'inst-$N'}}); return true;"));
          ASSERT_TRUE(answer_message(kUnnamedGameRuns, 1)) << "round " << round;
        });
    EXPECT_EQ(status, 0) << "round " << round;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace window
