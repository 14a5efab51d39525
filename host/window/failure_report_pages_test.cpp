// A game that runs out of heap (256 MB, the smallest the launcher starts it
// with), as the player meets it: the failure report opens with the
// rule-based explanation, and AI 分析 against the scripted AI provider
// replaces it with the AI's summary and causes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "host/window/page_service.h"
#include "tests/support/ai_fake.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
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

const std::string kAiHost = std::string(net::kAiService).substr(8);

// The hosts the fake HTTPS server answers for: the usual services and the AI provider. A test with
// a provider of its own adds that host to the list.
std::vector<std::string> hosts() {
  std::vector<std::string> all = test_support::service_hosts();
  all.push_back(kAiHost);
  return all;
}

// The page's main path, in the desktop host and in the legacy window.
class FailureReportPageInBothShells : public ::testing::TestWithParam<test_support::PageShell> {};

// The order matters: the basic report has to be read and captured before AI 分析 is clicked, because
// the analysis replaces it in the same dialog body.
TEST_P(FailureReportPageInBothShells, AGameOutOfHeapIsExplainedAndTheAiDeepensIt) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  const fs::path shots = home / "shots";
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  {
    // The state is opened in a block of its own, so this handle on the data folder is gone before
    // the host starts on the same folder.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking(
        [](state::Database& db) { db.instances.front().memory_mb = 256; }));
  }
  // The script for the fake game: it reports running out of memory and then ends with status 1,
  // which makes the launch count as a failure.
  test_support::write_file(data / "instances/inst/fake-game.txt", "oom\nexit 1\n");
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  test_support::AiFake ai{fake, kAiHost};
  // The 300 ms before the answer starts keep the request pending long enough for the cancel button
  // to be seen below. With an instant answer that check could miss it.
  ai.reply_content(
      R"({"summary":"游戏堆内存只有 256 MB，加载时耗尽。","causes":["实例内存设置过低（-Xmx256M）"],)"
      R"("suggestions":["把实例内存调到 4096 MB 后再启动"]})",
      {.head_delay = 300ms});
  test_support::TestEndpoints endpoints{fake};
  test_support::ScopedVariable key("KESTROVE_TEST_AI_SERVICE_KEY", "window-ai-credential");

  // A failed ASSERT in this lambda leaves only the lambda, not the test, so the checks after the
  // run are still carried out.
  int status = test_support::run_pages_in(GetParam(), data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-manage='inst']"));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    // The rule-based report opens by itself.
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#failure-dialog [data-kind=\"basic\"]')", 90s))
        << page_text(window, "#notices");
    const std::string basic = page_text(window, "#failure-report-body");
    EXPECT_NE(basic.find("游戏内存不足"), std::string::npos) << basic;
    // No details section may start out expanded: the explanation is shown first and the rest is
    // left for the player to open.
    EXPECT_EQ(page_eval(window,
                        "return document.querySelector('#failure-dialog details[open]') === null;"),
              json::value(true));
    auto shot = test_support::capture_page(window);
    ASSERT_TRUE(shot);
    test_support::write_file(shots / "basic.png", *shot);

    ASSERT_TRUE(click_on(window, "[data-action='failure-ai']"));
    // The cancel button is visible only while the analysis is under way, so it has to be looked
    // for before waiting for the AI report.
    EXPECT_TRUE(
        page_wait(window, "!document.querySelector('[data-action=\"failure-ai-cancel\"]').hidden"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#failure-dialog [data-kind=\"ai\"]')", 30s))
        << page_text(window, "#failure-dialog .status");
    const std::string analysed = page_text(window, "#failure-report-body");
    EXPECT_NE(analysed.find("游戏堆内存只有 256 MB，加载时耗尽。"), std::string::npos) << analysed;
    EXPECT_NE(analysed.find("实例内存设置过低（-Xmx256M）"), std::string::npos) << analysed;
    EXPECT_NE(analysed.find("可能的原因"), std::string::npos) << analysed;
    shot = test_support::capture_page(window);
    ASSERT_TRUE(shot);
    test_support::write_file(shots / "ai.png", *shot);

    ASSERT_TRUE(click_on(window, "[data-action='failure-close']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#failure-dialog') === null"));
  });
  EXPECT_EQ(status, 0);
  // One click must send exactly one chat request. The size is asserted first because sent[0] is
  // read next, and the error's name in it shows that the game's own failure reached the provider.
  const auto sent = ai.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(json::compact(sent[0]).find("OutOfMemoryError"), std::string::npos);
  // When the variable names a folder, the captures are copied there from the temporary one,
  // replacing those of an earlier run.
  if (const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES"))
    fs::copy(shots, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// Follows one key from the settings form to the provider: it must arrive in the authorization
// header, yet appear neither in the page nor in the state file.
TEST(FailureReportPage, TheAiSettingsSaveTheProviderAndTestIt) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  const fs::path opened = home / "opened";
  const fs::path opener = home / "opener";
  test_support::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  // The script is started as a program, so its owner needs the execute permission.
  fs::permissions(opener, fs::perms::owner_all);
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  const std::string player_host = "provider.example";
  std::vector<std::string> all = hosts();
  // The player's own provider has to be among the fake server's hosts before the server is built,
  // as the list is handed over then.
  all.push_back(player_host);
  test_support::HttpsFake fake{all};
  fake.route("www.baidu.com", "/", {});
  test_support::AiFake provider{fake, player_host};
  provider.set_models({"mine-5.6", "other"});
  test_support::TestEndpoints endpoints{fake};
  test_support::ScopedVariable open_with("KESTROVE_TEST_OPENER", opener.string());
  const std::string key = "player-secret-key-0123";

  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click_on(window, "[data-page='settings']"));
        // Sets a field's value directly, without key or input events. json::quoted makes the text
        // a valid script literal, and a missing field makes the script throw, which comes back as
        // false.
        auto type = [&](const std::string& name, const std::string& value) {
          return page_eval(window, "const e = document.querySelector('[name=\"" + name +
                                       "\"]'); e.value = " + json::quoted(value) + "; return true;")
              .has_value();
        };
        // The settings page is filled in after the click, so the fields are touched only once its
        // AI section exists.
        ASSERT_TRUE(page_wait(window, "document.querySelector('#ai-settings')"));
        // The address is typed as a bare host, without a scheme, and the connection test below
        // must still reach the provider.
        ASSERT_TRUE(type("provider_url", player_host));
        ASSERT_TRUE(type("model", "mine-5.6"));
        ASSERT_TRUE(type("provider_key", key));
        ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
        ASSERT_TRUE(page_wait(
            window,
            "document.querySelector('#settings-form .status')?.textContent === '设置已保存'"))
            << page_text(window, "#settings-form .status");
        // The key went to the core and is never shown back.
        EXPECT_EQ(
            page_eval(window, "return document.querySelector('[name=\"provider_key\"]').value;"),
            json::value(""));
        EXPECT_EQ(
            page_eval(window,
                      "return document.querySelector('[name=\"provider_key\"]').placeholder;"),
            json::value("已保存密钥，留空则不更改"));
        ASSERT_TRUE(click_on(window, "[data-action='provider-test']"));
        EXPECT_TRUE(page_wait(
            window,
            "document.querySelector('#ai-status')?.textContent === '连接成功，已找到所选模型。'"))
            << page_text(window, "#ai-status");
        auto shot = test_support::capture_page(window);
        ASSERT_TRUE(shot);
        test_support::write_file(home / "shots/settings.png", *shot);
        ASSERT_TRUE(click_on(window, "[data-action='product-website']"));
        // The opener runs as a process of its own, so its file is polled for up to 200 times 20
        // ms, or 4 s. Running out of time does not fail here but at the comparison after the run.
        for (int i = 0; i < 200 && test_support::read_file(opened).empty(); ++i)
          std::this_thread::sleep_for(20ms);
        // The markup holds attributes and text but not what a field currently contains, which is
        // why the field's value is checked separately above.
        const auto html = page_eval(window, "return document.documentElement.outerHTML;");
        ASSERT_TRUE(html && html->is_string());
        EXPECT_EQ(std::string(html->as_string()).find(key), std::string::npos);
      });
  EXPECT_EQ(status, 0);
  // Exactly one request may have carried the key, the one from the connection test: saving the
  // settings alone does not call the provider.
  EXPECT_EQ(provider.authorizations(), (std::vector<std::string>{"Bearer " + key}));
  EXPECT_EQ(test_support::read_file(opened), net::kProductWebsite);
  EXPECT_EQ(test_support::read_file(data / "state.json").find(key), std::string::npos);
  if (const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES"))
    fs::copy(home / "shots", keep,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// Runs the parameterized test once for each shell, with the shell's name in the test's name.
// Without this the TEST_P body would not run at all.
INSTANTIATE_TEST_SUITE_P(Shells, FailureReportPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
