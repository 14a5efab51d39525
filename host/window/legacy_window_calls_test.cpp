// Page calls in the real legacy window, its loop on GTK's main thread: sync
// commands answer there one after the other while a slow async one waits
// on the runtime, and a refusal reaches the page as the core worded it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/accounts/account_list.h"
#include "core/base/json.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/launchable_instance.h"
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
using test_support::PageShell;
using test_support::set_value;

TEST(LegacyWindowCalls, SyncCallsAnswerInOrderWhileASlowAsyncCallWaitsAndItAnswersLater) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::seed_launchable_instance(data, "--username ${auth_player_name}");
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 1, .libraries = 1, .client_jar_bytes = 1024});
  // The version list answers only after a pause: "versions" (async) is held on it.
  test_support::serve_everywhere(fake, release.files.front().url,
                                 {.body = release.files.front().body,
                                  .content_type = "application/json",
                                  .head_delay = 2500ms});
  test_support::TestEndpoints endpoints{fake};

  int status =
      test_support::run_pages_in(PageShell::legacy, data, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s))
            << page_text(window, "#notices");
        // The slow call first, then three sync ones without waiting between.
        auto answer = page_eval(window, R"js(
      const shell = window.__KESTROVE_SHELL__;
      const start = performance.now();
      const order = [];
      const settle = (name, call) => call.then(
          (value) => { order.push(name); return {value, ms: performance.now() - start}; },
          (error) => { order.push(name); return {error: String(error?.message ?? error)}; });
      const slow = settle('versions', shell.invoke('versions', {}));
      const quick = await Promise.all(['instance_list', 'versions_cached', 'list_trash'].map(
          (name) => settle(name, shell.invoke(name, {}))));
      const late = await slow;
      return {order, quick, late};)js",
                                60s);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(json::compact((*answer).as_object().at("order")),
                  R"(["instance_list","versions_cached","list_trash","versions"])")
            << *answer;
        const json::array& quick = (*answer).as_object().at("quick").as_array();
        ASSERT_EQ(quick.size(), 3u);
        for (const json::value& one : quick) EXPECT_FALSE(one.as_object().contains("error")) << one;
        // The instance list is the one instance; its answer came while the list was held.
        const std::string instances = json::compact(quick[0].as_object().at("value"));
        EXPECT_NE(instances.find(R"("id":"inst")"), std::string::npos) << instances;
        // The held call still answers, with the service's list.
        const json::value& late = (*answer).as_object().at("late");
        ASSERT_FALSE(late.as_object().contains("error")) << late;
        EXPECT_GE(json::as_number(late.as_object().at("ms")).value_or(0), 2500) << late;
        EXPECT_NE(json::compact(late.as_object().at("value")).find("\"1.20.1\""), std::string::npos)
            << late;
      });
  EXPECT_EQ(status, 0);
}

TEST(LegacyWindowCalls, ARefusedCallShowsTheCoresSentenceOnThePageUnchanged) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  test_support::TestEndpoints endpoints{fake};
  // A name the rule refuses, with what a writer or a page could take for its own.
  const std::string name = R"(<b>"a\</b>)";

  int status =
      test_support::run_pages_in(PageShell::legacy, data, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
        ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
        ASSERT_TRUE(set_value(window, "[name='offline-name']", name));
        ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
        ASSERT_TRUE(page_wait(window, "document.querySelector('#accounts-page .status.failed')"));
        EXPECT_EQ(page_text(window, "#accounts-page .status"), accounts::kPlayerNameInvalid);
        EXPECT_EQ(page_eval(window, "return document.querySelector('#accounts-page b') === null;"),
                  json::value(true));
        // The call itself is refused with the same sentence.
        auto refused = page_eval(window,
                                 "try { await window.__KESTROVE_SHELL__.invoke("
                                 "'add_offline_account', {name: " +
                                     json::quoted(name) +
                                     "}); return null; } catch (error) {"
                                     " return String(error?.message ?? error); }");
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(*refused, json::value(accounts::kPlayerNameInvalid));
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(data / "state.json").find("</b>"), std::string::npos);
}

}  // namespace
}  // namespace window
