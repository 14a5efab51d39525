// What a player meets going from page to page in a real window with our
// pages and the real test-build core: the log of a running game, the one
// instance every page works on, the version list when it is not the
// service's, the frame before the internet check has ended, the network
// badge and the key field. Captures of what changed go to page-captures/.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/state/app_state.h"
#include "core/state/records.h"
#include "core/state/secrets.h"
#include "host/window/page_service.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/launchable_instance.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/secret_lock.h"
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

std::string shown(const std::string& selector) {
  return "document.querySelector(" + json::quoted(selector) + ")";
}

using test_support::capture_path;

// ---- The log ------------------------------------------------------------------

// How far the log view is, its lines of the running game, and whether it
// shows its end.
constexpr std::string_view kLogPlace = R"js(
const v = document.querySelector("pre.log");
if (!v) return null;
return { top: v.scrollTop, ticks: (v.textContent.match(/TICK \d+/g) ?? []).length,
         atEnd: v.scrollTop + v.clientHeight >= v.scrollHeight - 4,
         overflows: v.scrollHeight > v.clientHeight + 40,
         toEnd: !document.querySelector("[data-action='log-to-end']").hidden };
)js";

class LogPage : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
    // A game that keeps logging, as a real one does while it runs.
    test_support::write_file(data / "instances/inst/fake-game.txt", "ticks 100\n");
    test_support::serve_online(fake);
  }
  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(LogPage, TheLogFollowsTheGameUntilThePlayerScrollsUpAndGoesBackToTheEnd) {
  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click_on(window, "[data-action='launch']"));
        ASSERT_TRUE(page_wait(window, shown("[data-action='stop']"), 60s));
        ASSERT_TRUE(click_on(window, "[data-action='log']"));
        const std::string place = "(() => {" + std::string(kLogPlace) + "})()";
        // The view opens at the end of what the game wrote and keeps to it.
        ASSERT_TRUE(page_wait(window, place + "?.overflows", 60s))
            << page_text(window, "#instance-detail-area");
        auto first = page_eval(window, std::string(kLogPlace));
        ASSERT_TRUE(first && first->is_object());
        EXPECT_EQ(json::bool_member(*first, "atEnd"), true) << json::compact(*first);
        EXPECT_EQ(json::bool_member(*first, "toEnd"), false) << json::compact(*first);
        const auto ticks = [&] {
          auto now = page_eval(window, std::string(kLogPlace));
          return now ? json::number_member(*now, "ticks").value_or(0) : 0;
        };
        const auto later = [&](double n) {
          return place + ".ticks > " + std::to_string(static_cast<int>(n) + 3);
        };
        EXPECT_TRUE(page_wait(window, later(ticks()) + " && " + place + ".atEnd"))
            << json::compact(*page_eval(window, std::string(kLogPlace)));
        // A refresh of the page moves the view; it keeps to the end still.
        ASSERT_TRUE(page_eval(window, "await window.kestroveApp.refresh(); return true;"));
        EXPECT_TRUE(page_wait(window, later(ticks()) + " && " + place + ".atEnd"))
            << json::compact(*page_eval(window, std::string(kLogPlace)));
        EXPECT_TRUE(test_support::save_capture(window, capture_path("log-following")));

        // Scrolled up, it stays where the player reads, through new lines and
        // a refresh, and offers the way back.
        ASSERT_TRUE(
            page_eval(window, "document.querySelector('pre.log').scrollTop = 40; return true;"));
        ASSERT_TRUE(page_wait(window, place + ".toEnd"));
        EXPECT_TRUE(page_wait(window, later(ticks())));
        ASSERT_TRUE(page_eval(window, "await window.kestroveApp.refresh(); return true;"));
        EXPECT_TRUE(page_wait(window, later(ticks())));
        auto reading = page_eval(window, std::string(kLogPlace));
        ASSERT_TRUE(reading && reading->is_object());
        EXPECT_EQ(json::number_member(*reading, "top"), 40) << json::compact(*reading);
        EXPECT_EQ(json::bool_member(*reading, "atEnd"), false) << json::compact(*reading);
        EXPECT_EQ(page_text(window, "[data-action='log-to-end']"), "回到末尾");
        EXPECT_TRUE(test_support::save_capture(window, capture_path("log-scrolled-up")));

        // 回到末尾 takes it to the end, and it follows again.
        ASSERT_TRUE(click_on(window, "[data-action='log-to-end']"));
        EXPECT_TRUE(page_wait(window, place + ".atEnd && !" + place + ".toEnd"));
        EXPECT_TRUE(page_wait(window, later(ticks()) + " && " + place + ".atEnd"))
            << json::compact(*page_eval(window, std::string(kLogPlace)));

        ASSERT_TRUE(click_on(window, "[data-action='stop']"));
        EXPECT_TRUE(page_wait(window, shown("#instance-detail-area .log-end"), 60s));
      });
  EXPECT_EQ(status, 0);
}

// ---- The chosen instance ------------------------------------------------------

// Which instance each page that works on one opens on.
std::string picked_on(platform::web::Window& window, const std::string& tab,
                      const std::string& picker) {
  if (!click_on(window, "[data-page='" + tab + "']")) return "no tab " + tab;
  if (!page_wait(window, shown(picker))) return "no picker on " + tab;
  auto value = page_eval(window, "return " + shown(picker) + ".value;");
  return value && value->is_string() ? std::string(value->as_string()) : "?";
}

TEST(ChosenInstance, TheOnePlayedOrChosenIsWhereEveryPageOpensThroughTabsAndReloads) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  {
    // Another instance listed first: without a choice the pages open on it.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    fs::create_directories(home / "alpha");
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.insert(db.instances.begin(),
                          state::Instance{.id = "alpha",
                                          .name = "Alpha",
                                          .version = "1.20.1",
                                          .loader = "原版",
                                          .game_dir = (home / "alpha").string(),
                                          .managed = true});
    }));
  }
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::serve_online(fake);
  test_support::TestEndpoints endpoints{fake};
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"mods", "select[name=mods-instance]"},
      {"worlds", "select[name=worlds-instance]"},
      {"schematics", "select[name=schematics-instance]"},
      {"multiplayer", "select[name=host-instance]"}};
  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        EXPECT_EQ(picked_on(window, "mods", "select[name=mods-instance]"), "alpha");
        ASSERT_TRUE(click_on(window, "[data-page='instances']"));
        ASSERT_TRUE(click_on(window, "[data-manage='inst']"));
        ASSERT_TRUE(click_on(window, "[data-action='launch']"));
        ASSERT_TRUE(page_wait(window, shown("[data-action='stop']"), 60s));
        for (const auto& [tab, picker] : pages)
          EXPECT_EQ(picked_on(window, tab, picker), "inst") << tab;
        // The game's end is one of the events that read the state again.
        ASSERT_TRUE(click_on(window, "[data-page='instances']"));
        ASSERT_TRUE(click_on(window, "[data-action='stop']"));
        ASSERT_TRUE(page_wait(window, shown("[data-action='launch']"), 60s));
        for (const auto& [tab, picker] : pages)
          EXPECT_EQ(picked_on(window, tab, picker), "inst") << tab;

        // Chosen on one page, the others follow, and a reload of the pages keeps it.
        ASSERT_TRUE(click_on(window, "[data-page='worlds']"));
        ASSERT_TRUE(set_value(window, "select[name=worlds-instance]", "alpha"));
        EXPECT_EQ(picked_on(window, "schematics", "select[name=schematics-instance]"), "alpha");
        ASSERT_TRUE(page_eval(window, "location.reload(); return true;"));
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        EXPECT_TRUE(
            page_wait(window, shown("[data-manage='alpha']") + "?.classList.contains('selected')"))
            << page_text(window, "#instances-page");
        for (const auto& [tab, picker] : pages)
          EXPECT_EQ(picked_on(window, tab, picker), "alpha") << tab;
      });
  EXPECT_EQ(status, 0);
}

// ---- The version list, the network badge and the first frame ------------------

// Each test runs in the desktop host and in the legacy window.
class FramePages : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override { fs::create_directories(data); }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, drive);
  }
  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

// Offline (the probes find nothing): the badge says the computer has no
// network in each language, never an account's kind, and the new-instance
// dialog says its list is the built-in one, with no refresh to press.
TEST_P(FramePages, OfflineTheBadgeSaysSoAndTheDialogShowsTheBuiltInList) {
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(page_wait(window, "!document.getElementById('offline').hidden"));
    EXPECT_EQ(page_text(window, "#offline"), "未联网");
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    ASSERT_TRUE(
        page_wait(window, shown("#new-instance select[name=version]") + "?.options.length === 6"))
        << page_text(window, "#new-instance");
    EXPECT_EQ(page_text(window, "#new-instance [data-version-note]"),
              "本机未联网。这是内置的版本列表，只有几个常用版本，可能不是最新的。"
              "联网后可以在这里刷新。");
    EXPECT_EQ(page_eval(window, "return " + shown("[data-action='versions-refresh']") + ".hidden;"),
              json::value(true));
    EXPECT_TRUE(test_support::save_capture(window, capture_path("offline-new-instance-zh")));
    ASSERT_TRUE(page_eval(window, shown("#new-instance") + ".close(); return true;"));

    const std::vector<std::tuple<std::string, std::string, std::string>> languages = {
        {"en", "Settings", "No internet"}, {"ru", "Настройки", "Нет интернета"}};
    for (const auto& [language, tab, badge] : languages) {
      ASSERT_TRUE(test_support::save_language(window, language, tab))
          << page_text(window, "#settings-form");
      EXPECT_EQ(page_text(window, "#offline"), badge) << language;
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
      ASSERT_TRUE(page_wait(window, shown("#new-instance [data-version-note]") + "?.textContent"));
      EXPECT_TRUE(
          test_support::save_capture(window, capture_path("offline-new-instance-" + language)));
      ASSERT_TRUE(page_eval(window, shown("#new-instance") + ".close(); return true;"));
    }
    // Whatever the language, the badge is none of the words for an account's kind.
    ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
    auto kinds = page_eval(window, "return ['离线', 'Offline', 'Офлайн'].includes(" +
                                       shown("#offline") + ".textContent);");
    EXPECT_EQ(kinds, json::value(false));
    ASSERT_TRUE(test_support::choose_dark_theme(window));
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(window, shown("#new-instance [data-version-note]") + "?.textContent"));
    EXPECT_TRUE(test_support::save_capture(window, capture_path("offline-new-instance-ru-dark")));
  });
  EXPECT_EQ(status, 0);
}

// Online, but the version service answers nothing: the built-in list says
// what it is and offers a refresh, which reads the service's list once it answers.
TEST_P(FramePages, WithTheServiceDownTheBuiltInListOffersARefresh) {
  test_support::serve_online(fake);
  const test_support::GameRelease release = test_support::make_release(
      {.version = "1.20.1", .assets = 1, .libraries = 1, .client_jar_bytes = 256});
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    EXPECT_TRUE(page_eval(window, "return document.getElementById('offline').hidden;") ==
                json::value(true));
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(window, "!" + shown("[data-action='versions-refresh']") + ".hidden", 60s))
        << page_text(window, "#new-instance");
    EXPECT_EQ(page_text(window, "#new-instance [data-version-note]"),
              "这是内置的版本列表，只有几个常用版本，可能不是最新的。");
    EXPECT_EQ(page_text(window, "[data-action='versions-refresh']"), "刷新版本列表");
    EXPECT_TRUE(test_support::save_capture(window, capture_path("built-in-list-refresh")));
    test_support::serve_release(fake, release);
    ASSERT_TRUE(click_on(window, "[data-action='versions-refresh']"));
    EXPECT_TRUE(page_wait(window,
                          shown("[data-action='versions-refresh']") + ".hidden && " +
                              shown("#new-instance [data-version-note]") + ".textContent === ''",
                          60s))
        << page_text(window, "#new-instance");
    // The service's list, not the six built-in versions.
    EXPECT_EQ(page_eval(window, "const ids = [..." + shown("#new-instance select[name=version]") +
                                    ".options].map((o) => o.value);"
                                    " return ids.includes('1.20.1') && !ids.includes('1.8.9');"),
              json::value(true));
  });
  EXPECT_EQ(status, 0);
}

// The internet check takes seconds: the instances show before it ends, the
// network state when it does.
TEST_P(FramePages, TheInstancesShowBeforeTheInternetCheckEnds) {
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  for (std::string_view probe : {"www.baidu.com", "www.google.com"})
    fake.route(std::string(probe), "/", {.status = 404, .head_delay = 3500ms});
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(
        window, shown("[data-manage='inst']") + " && " + shown("[data-action='launch']")));
    EXPECT_EQ(page_eval(window,
                        "return document.getElementById('offline').hidden && "
                        "document.body.dataset.ready !== 'true';"),
              json::value(true))
        << "the instances waited for the internet check";
    EXPECT_TRUE(test_support::save_capture(window, capture_path("first-frame")));
    // The accounts and the settings come with the check: until then their
    // pages say they are being read, never that there is nothing.
    ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
    std::string accounts = page_text(window, "#accounts-page");
    EXPECT_NE(accounts.find("正在读取账号…"), std::string::npos) << accounts;
    EXPECT_EQ(accounts.find("还没有账号"), std::string::npos) << accounts;
    EXPECT_TRUE(page_wait(window, "!document.getElementById('offline').hidden", 30s));
    EXPECT_TRUE(page_wait(window, "document.getElementById('player').textContent === 'Ferrum'"));
    EXPECT_TRUE(page_wait(window, shown("#accounts-page [data-account]") + " !== null"))
        << page_text(window, "#accounts-page");
    EXPECT_EQ(page_text(window, "#accounts-page").find("正在读取账号…"), std::string::npos);
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    EXPECT_EQ(page_eval(window, "return " + shown("[data-manage='inst']") + " !== null;"),
              json::value(true));
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, FramePages, test_support::kBothShells, test_support::shell_name);

// ---- The key field --------------------------------------------------------------

// The key field says what the player needs to know: the built-in service
// (a fresh data folder's) needs no key; another service says whether its
// key is saved.
TEST(SettingsKey, TheKeyFieldSaysWhetherTheServiceNeedsAKey) {
  struct Case {
    std::string provider;  // empty: a fresh data folder
    std::string placeholder;
  };
  const std::vector<Case> cases = {
      {"", "内置 AI 服务无需密钥"},
      {"https://p.example", "还没有保存密钥：填写这个服务的密钥"},
  };
  // The keyring is the session's: a key another test saved would count as this one's.
  test_support::SecretLock lock{"provider-key"};
  (void)state::delete_secret("provider-key");
  for (const Case& c : cases) {
    test_support::TempDir home;
    const fs::path data = home / "data";
    fs::create_directories(data);
    if (!c.provider.empty()) {
      auto state = state::AppState::create(data);
      ASSERT_TRUE(state) << state.error();
      ASSERT_TRUE((*state)->update_db_blocking(
          [&](state::Database& db) { db.settings.provider_url = c.provider; }));
    }
    int status = test_support::run_window_over_core(
        data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
          ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
          ASSERT_TRUE(click_on(window, "[data-page='settings']"));
          ASSERT_TRUE(page_wait(window, shown("[name=provider_key]")));
          EXPECT_EQ(page_eval(window, "return " + shown("[name=provider_key]") + ".placeholder;"),
                    json::value(c.placeholder))
              << c.provider;
          if (c.provider.empty()) {
            // Another service typed in needs its key.
            ASSERT_TRUE(set_value(window, "[name=provider_url]", "https://other.example"));
            EXPECT_EQ(page_eval(window, "return " + shown("[name=provider_key]") + ".placeholder;"),
                      json::value("还没有保存密钥：填写这个服务的密钥"));
            // The built-in service however its address is written.
            ASSERT_TRUE(set_value(window, "[name=provider_url]", "https://ai.vantlock.app/v1/"));
            EXPECT_EQ(page_eval(window, "return " + shown("[name=provider_key]") + ".placeholder;"),
                      json::value("内置 AI 服务无需密钥"));
            ASSERT_TRUE(set_value(window, "[name=provider_url]", "https://ai.vantlock.app"));
            ASSERT_TRUE(
                page_eval(window, shown("#ai-settings") + ".scrollIntoView(); return true;"));
            EXPECT_TRUE(test_support::save_capture(window, capture_path("settings-key-field")));
          }
        });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace

}  // namespace window
