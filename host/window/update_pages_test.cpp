// 软件更新 of 设置 as the player meets it, against a loopback stand-in for
// the update service: a newer version with its notes, and a refused feed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/net/service_addresses.h"
#include "core/services/update/feed.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::page_eval;
using test_support::page_wait;

constexpr std::string_view kFeedHost = "update.vantlock.app";
constexpr std::string_view kFeedPath = "/vantlock/software/up.php";

bool click(platform::web::Window& window, const std::string& selector) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, found + ".click(); return true;").has_value();
}

std::string text_of(platform::web::Window& window, const std::string& selector) {
  auto value = page_eval(window, "return document.querySelector(" + json::quoted(selector) +
                                     ")?.textContent ?? null;");
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

test_support::FakeRoute feed(std::string_view latest) {
  test_support::FakeRoute route;
  route.content_type = "application/json";
  route.body = std::string(R"({"latest_version":")") + std::string(latest) +
               R"(","force_update":true,"download_url":"https://dl.example/k.tar.gz",)"
               R"("signature":"sig","release_notes":["更快的启动","<b>不是标记</b>"],)"
               R"("release_history":[{"version":"0.7.0","changes":["修复联机"]}]})";
  return route;
}

// Opens 设置, presses 检查更新 and gives the page once the check has answered.
void check_in_settings(const fs::path& data, test_support::HttpsFake& fake,
                       const std::function<void(platform::web::Window&)>& look) {
  test_support::TestEndpoints endpoints{fake};
  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click(window, "[data-page='settings']"));
        ASSERT_TRUE(page_wait(
            window, "document.querySelector('#update-phase')?.textContent === '没有准备中的更新'"))
            << text_of(window, "#software-update");
        ASSERT_TRUE(click(window, "[data-action='update-check']"));
        ASSERT_TRUE(
            page_wait(window,
                      "document.querySelector('#update-result').childElementCount > 0 || "
                      "document.querySelector('#update-status').classList.contains('failed')",
                      45s))
            << text_of(window, "#software-update");
        look(window);
      });
  EXPECT_EQ(status, 0);
}

std::vector<std::string> hosts() {
  std::vector<std::string> all = test_support::service_hosts();
  all.emplace_back(kFeedHost);
  return all;
}

TEST(UpdatePage, ACheckShowsTheNewVersionItsNotesAndTheForcedUpdateBanner) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("v0.7.0"));
  check_in_settings(home / "data", fake, [&](platform::web::Window& window) {
    const std::string shown = text_of(window, "#update-result");
    EXPECT_NE(shown.find("发现新版本 0.7.0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("当前版本 0.6.22"), std::string::npos) << shown;
    EXPECT_NE(shown.find("更快的启动"), std::string::npos) << shown;
    EXPECT_NE(shown.find("修复联机"), std::string::npos) << shown;
    EXPECT_EQ(text_of(window, "#update-result .update-banner"), "这是强制更新，请尽快安装新版本。");
    // A note is text, never markup.
    EXPECT_EQ(page_eval(window, "return document.querySelector('#update-result b') === null;"),
              json::value(true));
    EXPECT_NE(shown.find("<b>不是标记</b>"), std::string::npos) << shown;
    EXPECT_EQ(text_of(window, "#update-status"), "");
    EXPECT_EQ(page_eval(window,
                        "return document.querySelector('[data-action=\"update-cancel\"]').hidden;"),
              json::value(true))
        << "nothing is downloading";
    ASSERT_TRUE(page_eval(
        window, "document.querySelector('#software-update').scrollIntoView(); return true;"));
    auto shot = test_support::capture_page(window);
    ASSERT_TRUE(shot);
    test_support::write_file(home / "shots/update-found.png", *shot);
  });
  if (const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES"))
    fs::copy(home / "shots", keep,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

TEST(UpdatePage, ARefusedFeedShowsItsSentenceAndTheFailureItLeaves) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("V0.7.0"));
  const std::string refused(services::update::kLatestVersionInvalid);
  check_in_settings(home / "data", fake, [&](platform::web::Window& window) {
    EXPECT_EQ(text_of(window, "#update-status"), refused);
    EXPECT_EQ(text_of(window, "#update-result"), "");
    // The core's "software-update-state" carries the failure to the page.
    EXPECT_TRUE(page_wait(window, "document.querySelector('#update-failure').textContent === " +
                                      json::quoted("上次失败：" + refused)))
        << text_of(window, "#update-failure");
    EXPECT_EQ(text_of(window, "#update-phase"), "更新准备失败");
  });
}

}  // namespace
}  // namespace window
