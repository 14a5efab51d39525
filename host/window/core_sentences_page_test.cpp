// The core's and the host's sentences in the page's language: a real window
// over the test-build core with no network (the game service's hosts
// answer nothing), in each language and the dark theme.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/net/connectivity.h"
#include "core/state/dialog_words.h"
#include "host/window/page_service.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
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

using test_support::capture_path;

// In the desktop host and in the legacy window.
class CoreSentencesPage : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    test_support::seed_launchable_instance(data, "--version ${version_name}");
  }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, drive);
  }

  std::string shell_label() const {
    return GetParam() == test_support::PageShell::desktop ? "desktop" : "legacy";
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

TEST_P(CoreSentencesPage, ShowInThePagesLanguageAndAsTheyCameInChinese) {
  struct Case {
    std::string language;
    // The task of a launch once the game runs, and the collector's name at
    // the top of the game's log.
    std::string started;
    std::string collector;
    // The core's offline refusal, a fixed sentence.
    std::string offline;
    // The server check refusing an address: in the desktop host the host's
    // sentence with a value, in the legacy window the core's own.
    std::string address;
    std::string legacy_address;
    // Labels that say what the control does: the external sign-in's
    // user-name field, and taking an instance off the list (its files stay).
    std::string user_name;
    std::string remove_from_list;
  };
  const Case cases[] = {
      {"en", "The game has started", "GC: Java's default \u2014 ",
       "You are offline: you can only launch or manage the instances you have. Connect to the "
       "internet and try again.",
       "Please enter the server's domain or IP, for example play.example.com:25565",
       "Please enter a Minecraft server address, for example mc.example.com:25565",
       "User name or email", "Remove from list"},
      {"ru", "Игра запущена", "GC: По умолчанию Java \u2014 ",
       "Нет подключения к интернету: можно только запускать сборки и управлять ими. Подключитесь "
       "к сети и повторите.",
       "Укажите домен или IP сервера, например play.example.com:25565",
       "Укажите адрес сервера Minecraft, например mc.example.com:25565",
       "Имя пользователя или e-mail", "Убрать из списка"},
      {"zh-CN", "游戏进程已启动", "GC: Java 默认 \u2014 ", std::string(net::kOffline),
       "请填写服务器域名或 IP，例如 play.example.com:25565",
       "请填写 MC 服务器地址，例如 mc.example.com:25565", "登录账号", "移出列表"},
  };
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(page_wait(window, "!document.getElementById('offline').hidden"));
    // With the language left to the system, the windows' own dialogs take
    // the language the pages chose.
    EXPECT_EQ(page_eval(window, "return document.documentElement.lang;").value_or(json::value()),
              json::value(state::page_language("auto")))
        << page_eval(window, "return navigator.languages;").value_or(json::value()).as_array();
    // The dark theme, as a player chooses it.
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector(\"select[name=theme] option[value='deep']\")"));
    ASSERT_TRUE(set_value(window, "select[name=theme]", "deep"));
    ASSERT_TRUE(click_on(window, "[data-action='theme-apply']"));
    ASSERT_TRUE(
        page_wait(window, "getComputedStyle(document.body).backgroundColor === 'rgb(18, 29, 46)'"));
    for (const Case& c : cases) {
      ASSERT_TRUE(click_on(window, "[data-page='settings']"));
      ASSERT_TRUE(set_value(window, "select[name=language]", c.language));
      ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
      ASSERT_TRUE(
          page_wait(window, "document.documentElement.lang === " + json::quoted(c.language)))
          << c.language;
      // A task card still shown from before reads in the new language too.
      for (const Case& other : cases) {
        if (other.language == c.language) continue;
        EXPECT_EQ(page_eval(window,
                            "return [...document.querySelectorAll('#tasks .task strong')]"
                            ".some((e) => e.textContent === " +
                                json::quoted(other.started) + ");")
                      .value_or(json::value(true)),
                  json::value(false))
            << c.language << " shows " << other.started;
      }

      // A launch: its task card, then the log's header.
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-manage='inst']"));
      EXPECT_EQ(page_text(window, "[data-action='archive']"), c.remove_from_list);
      ASSERT_TRUE(click_on(window, "[data-action='launch']"));
      EXPECT_TRUE(page_wait(window,
                            "[...document.querySelectorAll('#tasks .task strong')].some((e) => "
                            "e.textContent === " +
                                json::quoted(c.started) + ")",
                            60s))
          << c.language << ": " << page_text(window, "#tasks");
      EXPECT_TRUE(test_support::save_capture(
          window, capture_path(shell_label() + "-core-sentence-launch-" + c.language)));
      ASSERT_TRUE(click_on(window, "[data-action='log']"));
      ASSERT_TRUE(page_wait(
          window, "document.querySelector('pre.log')?.textContent.includes('\\nGC: ')", 60s))
          << c.language;
      const std::string log = page_text(window, "pre.log");
      const std::size_t gc = log.find("\nGC: ");
      const std::string line = log.substr(gc + 1, log.find('\n', gc + 1) - gc - 1);
      EXPECT_TRUE(line.starts_with(c.collector)) << c.language << ": " << line;
      if (c.language != "zh-CN") {
        // No Chinese character (their UTF-8 lead bytes) is left on the line.
        EXPECT_TRUE(std::ranges::none_of(line, [](char b) {
          return static_cast<unsigned char>(b) >= 0xE4 && static_cast<unsigned char>(b) <= 0xE9;
        })) << line;
      }
      EXPECT_TRUE(test_support::save_capture(
          window, capture_path(shell_label() + "-core-sentence-log-" + c.language)));
      ASSERT_TRUE(click_on(window, "[data-action='stop']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"launch\"]')", 60s));

      ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
      ASSERT_TRUE(click_on(window, "[data-action='external-login']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#external-login [name=username]')"));
      EXPECT_EQ(page_eval(window,
                          "return document.querySelector('#external-login [name=username]')"
                          ".labels[0].textContent;")
                    .value_or(json::value()),
                json::value(c.user_name));
      EXPECT_TRUE(test_support::save_capture(
          window, capture_path(shell_label() + "-core-sentence-external-" + c.language)));
      ASSERT_TRUE(page_eval(window, "document.querySelector('dialog:modal')?.close(); return 1;"));

      // A skin for the library by a player's name needs the network.
      ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
      ASSERT_TRUE(set_value(window, "[name='skin-player']", "Notch_2"));
      ASSERT_TRUE(click_on(window, "[data-action='skin-download']"));
      ASSERT_TRUE(
          page_wait(window, "document.querySelector('#skin-library-area .status.failed')", 60s))
          << c.language;
      EXPECT_EQ(page_text(window, "#skin-library-area .status"), c.offline) << c.language;
      EXPECT_TRUE(test_support::save_capture(
          window, capture_path(shell_label() + "-core-sentence-offline-" + c.language)));

      // The server check refuses an address with a path in it.
      ASSERT_TRUE(click_on(window, "[data-page='servers']"));
      ASSERT_TRUE(set_value(window, "input[name=address]", "play.example.com/x"));
      ASSERT_TRUE(click_on(window, "#page form [type='submit']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#page form .status.failed')", 60s))
          << c.language;
      EXPECT_EQ(page_text(window, "#page form .status"),
                GetParam() == test_support::PageShell::desktop ? c.address : c.legacy_address)
          << c.language;
      EXPECT_TRUE(test_support::save_capture(
          window, capture_path(shell_label() + "-core-sentence-server-" + c.language)));

      // Each navigation name keeps to one line, in the smallest window and a wide one.
      for (const auto& [width, height] : {std::pair{760, 620}, std::pair{1560, 1000}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        ASSERT_TRUE(test_support::resize_window(window, width, height)) << size;
        auto wrapped = page_eval(window,
                                 "return [...document.querySelectorAll('#tabs button')]"
                                 ".filter((b) => { const r = document.createRange(); "
                                 "r.selectNodeContents(b); return r.getClientRects().length > 1; })"
                                 ".map((b) => b.textContent);");
        ASSERT_TRUE(wrapped) << size;
        EXPECT_EQ(*wrapped, json::value(json::array())) << c.language << " " << size;
        EXPECT_TRUE(test_support::save_capture(
            window, capture_path(shell_label() + "-core-sentence-nav-" + c.language + "-" + size)));
      }
    }
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, CoreSentencesPage, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
