// 软件更新 of 设置 as the player meets it, against a loopback stand-in for
// the update service: a newer version with its notes, a refused feed, and a
// silent update that 立即更新 prepares for the next quit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/net/service_addresses.h"
#include "core/services/host_update.h"
#include "core/services/update/feed.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"
#include "platform/spawn.h"
#include "platform/web_view/main_thread.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/process_tree.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;

constexpr std::string_view kFeedHost = "update.vantlock.app";
constexpr std::string_view kFeedPath = "/vantlock/software/up.php";

test_support::FakeRoute feed(std::string_view latest) {
  test_support::FakeRoute route;
  route.content_type = "application/json";
  route.body = std::string(R"({"latest_version":")") + std::string(latest) +
               R"(","force_update":true,"download_url":"https://dl.example/k.tar.gz",)"
               R"("signature":"sig","release_notes":["更快的启动","<b>不是标记</b>"],)"
               R"("release_history":[{"version":"0.7.0","changes":["修复联机"]}]})";
  return route;
}

// Opens 设置 in `shell`, presses 检查更新 and gives the page once the check has answered.
void check_in_settings(const fs::path& data, test_support::HttpsFake& fake,
                       const std::function<void(platform::web::Window&)>& look,
                       test_support::PageShell shell = test_support::PageShell::desktop) {
  test_support::TestEndpoints endpoints{fake};
  int status = test_support::run_pages_in(shell, data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('#update-installed')?.textContent === '当前版本 0.6.22'"))
        << page_text(window, "#software-update");
    ASSERT_TRUE(click_on(window, "[data-action='update-check']"));
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('#update-result').childElementCount > 0 || "
                          "document.querySelector('#update-status').classList.contains('failed')",
                          45s))
        << page_text(window, "#software-update");
    look(window);
  });
  EXPECT_EQ(status, 0);
}

std::vector<std::string> hosts() {
  std::vector<std::string> all = test_support::service_hosts();
  all.emplace_back(kFeedHost);
  return all;
}

// The page's main path, in the desktop host and in the legacy window.
class UpdatePageInBothShells : public ::testing::TestWithParam<test_support::PageShell> {};

TEST_P(UpdatePageInBothShells, ACheckShowsTheNewVersionItsNotesAndTheForcedUpdateBanner) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("v0.7.0"));
  check_in_settings(
      home / "data", fake,
      [&](platform::web::Window& window) {
        const std::string shown = page_text(window, "#update-result");
        EXPECT_NE(shown.find("发现新版本 0.7.0"), std::string::npos) << shown;
        EXPECT_EQ(page_text(window, "#update-installed"), "当前版本 0.6.22");
        EXPECT_NE(shown.find("更快的启动"), std::string::npos) << shown;
        EXPECT_NE(shown.find("修复联机"), std::string::npos) << shown;
        EXPECT_EQ(page_text(window, "#update-result .update-banner"),
                  "这是强制更新，请尽快安装新版本。");
        // A note is text, never markup.
        EXPECT_EQ(page_eval(window, "return document.querySelector('#update-result b') === null;"),
                  json::value(true));
        EXPECT_NE(shown.find("<b>不是标记</b>"), std::string::npos) << shown;
        EXPECT_EQ(page_text(window, "#update-status"), "");
        EXPECT_EQ(
            page_eval(window,
                      "return document.querySelector('[data-action=\"update-cancel\"]').hidden;"),
            json::value(true))
            << "nothing is downloading";
        ASSERT_TRUE(page_eval(
            window, "document.querySelector('#software-update').scrollIntoView(); return true;"));
        auto shot = test_support::capture_page(window);
        ASSERT_TRUE(shot);
        test_support::write_file(home / "shots/update-found.png", *shot);
      },
      GetParam());
  if (const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES"))
    fs::copy(home / "shots", keep,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// Once a check found a newer version, that is the one state the section
// shows: no line that nothing is being prepared beside it.
TEST(UpdatePage, AFoundVersionIsTheOneStateShown) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("v0.7.0"));
  check_in_settings(home / "data", fake, [&](platform::web::Window& window) {
    auto seen = page_eval(window, "return document.querySelector('#software-update').innerText;");
    ASSERT_TRUE(seen && seen->is_string());
    const std::string text(seen->as_string());
    EXPECT_NE(text.find("发现新版本 0.7.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("没有准备中的更新"), std::string::npos) << text;
    EXPECT_EQ(
        page_eval(window, "return document.querySelector('#update-phase').checkVisibility();"),
        json::value(false));
    EXPECT_EQ(page_eval(window,
                        "return document.querySelector('[data-action=\"update-install\"]')"
                        ".checkVisibility();"),
              json::value(true));
    ASSERT_TRUE(page_eval(
        window, "document.querySelector('#software-update').scrollIntoView(); return true;"));
    auto shot = test_support::capture_page(window);
    ASSERT_TRUE(shot);
    fs::create_directories(fs::current_path() / "page-captures");
    test_support::write_file(fs::current_path() / "page-captures" / "update-one-state.png", *shot);
  });
}

TEST(UpdatePage, ARefusedFeedShowsItsSentenceAndTheFailureItLeaves) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};
  fake.route("www.baidu.com", "/", {});
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("V0.7.0"));
  const std::string refused(services::update::kLatestVersionInvalid);
  check_in_settings(home / "data", fake, [&](platform::web::Window& window) {
    EXPECT_EQ(page_text(window, "#update-status"), refused);
    EXPECT_EQ(page_text(window, "#update-result"), "");
    // The core's "software-update-state" carries the same failure: it is
    // said once, headed as the check it was.
    EXPECT_TRUE(
        page_wait(window, std::string("(() => { const shown = document.querySelector("
                                      "'#software-update').innerText; return shown.split(") +
                              json::quoted(refused) + ").length === 2; })()"))
        << page_text(window, "#software-update");
    EXPECT_EQ(page_text(window, "#update-phase"), "检查更新失败");
  });
}

TEST(UpdatePage, UpdateNowSendsTheInstallAndShowsWhatTheCoreAnswers) {
  test_support::TempDir home;
  test_support::MinisignSigner signer("release");
  const std::string package =
      test_support::tar_gz_bytes({{"kestrove-quon-core", test_support::TarEntry::file,
                                   test_support::read_file("/bin/true"), 0755}});
  std::vector<std::string> names = hosts();
  names.emplace_back("dl.example");
  test_support::HttpsFake fake{names};
  fake.route("www.baidu.com", "/", {});
  test_support::FakeRoute silent;
  silent.content_type = "application/json";
  silent.body = R"({"latest_version":"0.7.0","force_update":false,"silent_update":true,)"
                R"("download_url":"https://dl.example/k.tar.gz","signature":")" +
                signer.feed_signature(package, "0.7.0") + R"("})";
  fake.route(std::string(kFeedHost), std::string(kFeedPath), silent);
  test_support::FakeRoute served;
  served.body = package;
  fake.route("dl.example", "/k.tar.gz", served);
  test_support::TestEndpoints endpoints{fake};
  endpoints.trust_update_key(signer.public_key());
  // A launcher folder of its own, so nothing of the build is ever replaced.
  const fs::path core = home / "Kestrove" / "kestrove-quon-core";
  fs::create_directories(core.parent_path());
  fs::create_hard_link(KESTROVE_CORE_EXE, core);

  // This host was started as itself, not through the bundle's launcher, so
  // it cannot hand over: the core refuses before anything is fetched, and
  // the page shows its sentence and the failure it records.
  const std::string refused(services::host_update::kHostInvalid);
  int status = test_support::run_window_over_core(
      home / "data", core.string(), [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click_on(window, "[data-page='settings']"));
        ASSERT_TRUE(click_on(window, "[data-action='update-check']"));
        ASSERT_TRUE(page_wait(
            window, "!document.querySelector('[data-action=\"update-install\"]').hidden", 45s))
            << page_text(window, "#software-update");
        EXPECT_EQ(page_text(window, "[data-action='update-install']"), "立即更新");
        EXPECT_EQ(page_eval(window,
                            "const colour = (s) => getComputedStyle(document.querySelector(s))"
                            ".backgroundColor; return colour('[data-action=\"update-install\"]')"
                            " !== colour('[data-action=\"update-check\"]');"),
                  json::value(true))
            << "drawn as the theme's main button";
        ASSERT_TRUE(click_on(window, "[data-action='update-install']"));
        EXPECT_TRUE(page_wait(
            window,
            "document.querySelector('#update-status').textContent === " + json::quoted(refused),
            45s))
            << page_text(window, "#software-update");
        EXPECT_EQ(page_text(window, "#update-phase"), "更新没有完成");
        // The failure the core records is the same one: said once.
        auto seen =
            page_eval(window, "return document.querySelector('#software-update').innerText;");
        ASSERT_TRUE(seen && seen->is_string());
        const std::string text(seen->as_string());
        EXPECT_EQ(text.find(refused), text.rfind(refused)) << text;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake.count("dl.example", "/k.tar.gz"), 0u);
  EXPECT_FALSE(fs::exists(home / "data" / "software-updates" / "package.bin"));
}

std::string shown_of(const std::string& selector) {
  return "document.querySelector(" + json::quoted(selector) + ")";
}

using test_support::capture_path;

// The update section once it is in view, as a picture.
void capture_section(platform::web::Window& window, const std::string& name) {
  ASSERT_TRUE(page_eval(
      window, "document.querySelector('#software-update').scrollIntoView(); return true;"));
  EXPECT_TRUE(test_support::save_capture(window, capture_path(name)));
}

// Offline, a check says only that it did not run (no connection jargon, no
// heading about a preparation, nothing twice). The launcher started after an
// install says which version it now is, in a notice and on the section,
// and shows no failure of an earlier run's check; in every language and a
// dark theme.
TEST(UpdatePage, OfflineTheCheckSaysItDidNotRunAndAfterAnUpdateTheWindowSaysWhatRunsNow) {
  test_support::TempDir home;
  test_support::HttpsFake fake{hosts()};  // no answer from the internet probe: offline
  const fs::path data = home / "data";
  const std::string offline_zh = "未联网，这次没有检查更新。";
  auto check_offline = [&](platform::web::Window& window, const std::string& heading) {
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(page_wait(window, shown_of("#update-installed") + "?.textContent"));
    ASSERT_TRUE(click_on(window, "[data-action='update-check']"));
    EXPECT_TRUE(page_wait(
        window, shown_of("#update-phase") + ".textContent === " + json::quoted(heading), 45s))
        << page_text(window, "#software-update");
    auto seen = page_eval(window, "return " + shown_of("#software-update") + ".innerText;");
    ASSERT_TRUE(seen && seen->is_string());
    const std::string text(seen->as_string());
    for (const char* jargon : {"兼容连接", "连接方式", "更新准备失败", "上次失败"})
      EXPECT_EQ(text.find(jargon), std::string::npos) << jargon << " in " << text;
    EXPECT_EQ(page_eval(window, "return " + shown_of("#update-status") + ".hidden;"),
              json::value(true));
  };

  test_support::TestEndpoints endpoints{fake};
  int status = test_support::run_pages_in(
      test_support::PageShell::desktop, data, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(page_wait(window, "!document.getElementById('offline').hidden", 30s));
        check_offline(window, offline_zh);
        EXPECT_EQ(page_text(window, "#update-installed"), "当前版本 0.6.22");
        capture_section(window, "update-offline-zh");
      });
  EXPECT_EQ(status, 0);

  // What an install leaves for the launcher it starts.
  test_support::write_file(data / "software-updates/installed.json", R"({"version":"0.6.22"})");
  status = test_support::run_pages_in(
      test_support::PageShell::desktop, data, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        EXPECT_TRUE(page_wait(window,
                              "[...document.querySelectorAll('#notices .notice')]"
                              ".some((n) => n.textContent === '已更新到 0.6.22')"))
            << page_text(window, "#notices");
        ASSERT_TRUE(click_on(window, "[data-page='settings']"));
        ASSERT_TRUE(page_wait(
            window, shown_of("#update-installed") + "?.textContent === '已更新到 0.6.22'"))
            << page_text(window, "#software-update");
        EXPECT_EQ(page_eval(window, "return " + shown_of("#update-phase") + ".hidden;"),
                  json::value(true))
            << "the last run's failed check is not shown again: "
            << page_text(window, "#software-update");
        capture_section(window, "update-updated-zh");

        const std::vector<std::tuple<std::string, std::string, std::string, std::string>>
            languages = {{"en", "Settings", "No internet: the update check did not run.",
                          "Updated to 0.6.22"},
                         {"ru", "Настройки", "Нет интернета: проверка обновлений не выполнялась.",
                          "Обновлено до версии 0.6.22"}};
        for (const auto& [language, tab, heading, updated] : languages) {
          ASSERT_TRUE(test_support::save_language(window, language, tab))
              << page_text(window, "#settings-form");
          check_offline(window, heading);
          EXPECT_EQ(page_text(window, "#update-installed"), updated) << language;
          capture_section(window, "update-offline-" + language);
        }
        ASSERT_TRUE(test_support::choose_dark_theme(window));
        check_offline(window, "Нет интернета: проверка обновлений не выполнялась.");
        capture_section(window, "update-offline-ru-dark");
      });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(data / "software-updates/installed.json")) << "said once";
}

// Names the data folder when this test runs as the launcher's host inside
// the bundle (below); unset when it runs as the test.
constexpr const char* kHostRole = "UPDATE_TEST_HOST_DATA";

// The host's side of the test below: the window with our pages over the core
// beside this program, where a player finds a newer version and presses
// 立即更新. From then on the core hands over and the host goes: the window
// is not touched again, only whether the host's loop still runs.
void run_as_bundle_host(const fs::path& data) {
  auto own = platform::own_executable();
  ASSERT_TRUE(own) << own.error().text();
  const std::string core = (fs::path(*own).parent_path() / "kestrove-quon-core").string();
  bool asked_to_go = false;
  int status = test_support::run_window_over_core(data, core, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(click_on(window, "[data-action='update-check']"));
    ASSERT_TRUE(page_wait(
        window, "!document.querySelector('[data-action=\"update-install\"]').hidden", 45s))
        << page_text(window, "#software-update");
    const std::string shown = page_text(window, "#update-result");
    EXPECT_NE(shown.find("发现新版本 0.7.0"), std::string::npos) << shown;
    ASSERT_TRUE(click_on(window, "[data-action='update-install']"));
    asked_to_go = test_support::wait_until(
        [] {
          bool running = false;
          platform::web::run_on_main([&] { running = true; });
          return !running;
        },
        60s);
  });
  EXPECT_TRUE(asked_to_go) << "the core never handed over";
  EXPECT_EQ(status, 0);
}

// 立即更新 from the bundle as a player has it: the stub `vantlock` starts the
// host (this test's program, linked into a copy of the build's bundle, so
// that it can drive the window), whose core comes from beside it. The core
// downloads the signed package, checks it with the trusted key, puts the
// package's content in place of the bundle's folder, asks the host to go and
// starts the new bundle's `vantlock`, then ends.
TEST(UpdatePage, InstallNowFromTheBundleReplacesItAndStartsTheNewLauncher) {
  if (const char* data = std::getenv(kHostRole)) return run_as_bundle_host(data);
  // Whatever the host and the core leave behind comes to this test.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  test_support::TempDir home;
  const fs::path bundle = home / "Kestrove";
  fs::copy(KESTROVE_BUNDLE_DIR, bundle,
           fs::copy_options::recursive | fs::copy_options::create_hard_links);
  auto own = platform::own_executable();
  ASSERT_TRUE(own) << own.error().text();
  fs::remove(bundle / "kestrove-quon");
  fs::create_hard_link(*own, bundle / "kestrove-quon");

  // The new version: a launcher that says it was started, and with what.
  const fs::path started = home / "started.env";
  const std::string launcher = "#!/bin/sh\nenv > '" + started.string() + ".part' && mv '" +
                               started.string() + ".part' '" + started.string() + "'\n";
  // The whole launcher: each of its programs in its place.
  std::vector<test_support::TarEntry> entries = {
      {"vantlock", test_support::TarEntry::file, launcher, 0755},
      {"kestrove-quon-core", test_support::TarEntry::file, test_support::read_file("/bin/true"),
       0755},
      {"VERSION", test_support::TarEntry::file, "0.7.0", 0644}};
  std::set<std::string> shipped = {"VERSION", "kestrove-quon-core", "vantlock"};
  for (const std::string_view program : platform::this_platform().bundle_programs) {
    if (program == "vantlock") continue;
    entries.push_back({std::string(program), test_support::TarEntry::file,
                       test_support::read_file("/bin/true"), 0755});
    shipped.insert(fs::path(program).begin()->string());
  }
  const std::string package = test_support::tar_gz_bytes(entries);
  test_support::MinisignSigner signer("release");
  std::vector<std::string> names = hosts();
  names.emplace_back("dl.example");
  test_support::HttpsFake fake{names};
  fake.route("www.baidu.com", "/", {});
  test_support::FakeRoute announced;
  announced.content_type = "application/json";
  announced.body = R"({"latest_version":"0.7.0","force_update":false,"silent_update":false,)"
                   R"("download_url":"https://dl.example/k.tar.gz","signature":")" +
                   signer.feed_signature(package, "0.7.0") + R"("})";
  fake.route(std::string(kFeedHost), std::string(kFeedPath), announced);
  test_support::FakeRoute served;
  served.body = package;
  fake.route("dl.example", "/k.tar.gz", served);
  test_support::TestEndpoints endpoints{fake};
  endpoints.trust_update_key(signer.public_key());

  const fs::path output = home / "host-output.txt";
  // The host goes while its core still runs, as the hand-off wants: the
  // link's tasks for that core are left behind at its exit, which the leak
  // check of the test build would count against the host's exit status.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string host_sanitizer = std::string(sanitizer ? sanitizer : "") +
                                     (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0";
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  platform::SpawnRequest request{
      .program = (bundle / "vantlock").string(),
      .arguments = {"--gtest_filter=UpdatePage." + name},
      .environment_changes = {{kHostRole, (home / "data").string()},
                              {"ASAN_OPTIONS", host_sanitizer},
                              {"KESTROVE_CANONICAL_HOST_EXE", std::nullopt},
                              {"KESTROVE_HOST_EXE", std::nullopt},
                              {"KESTROVE_HOST_PID", std::nullopt}},
      .working_dir = home.path(),
      .standard_input = {},
      .standard_output = platform::StandardStream::to_file(output),
      .standard_error = platform::StandardStream::to_file(output),
      .inherited_descriptors = {},
      .own_process_group = true};
  // What this process started before (an earlier window's web processes) is not the update's.
  const std::vector<pid_t> before = test_support::children_of(::getpid());
  auto host = platform::spawn(request);
  ASSERT_TRUE(host) << host.error().text();
  auto status = test_support::exit_of(host->pid, 100s);
  if (!status) {
    ::kill(-host->pid, SIGKILL);
    status = test_support::exit_of(host->pid, 5s);
    ADD_FAILURE() << "the host did not go";
  }
  EXPECT_EQ(status, 0) << test_support::read_file(output);
  // The host went once the new content was in place.
  EXPECT_EQ(test_support::read_file(bundle / "VERSION"), "0.7.0");
  EXPECT_EQ(fake.count("dl.example", "/k.tar.gz"), 1u);

  // The new bundle's launcher was started, without the hand-off's variables.
  EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(started); }, 30s))
      << test_support::read_file(home / "data/logs/compat-core.log");
  const std::string environment = fs::exists(started) ? test_support::read_file(started) : "";
  EXPECT_EQ(environment.find("KESTROVE_HOST_EXE="), std::string::npos) << environment;
  EXPECT_EQ(environment.find("KESTROVE_HOST_PID="), std::string::npos) << environment;
  std::set<std::string> content;
  for (const auto& entry : fs::directory_iterator(bundle))
    content.insert(entry.path().filename().string());
  EXPECT_EQ(content, shipped);
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(home.path()))
    beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside.count("Kestrove"), 1u);
  for (const auto& left : beside) EXPECT_FALSE(left.starts_with(".Kestrove")) << left;
  EXPECT_FALSE(fs::exists(home / "data/software-updates/last-error.json"))
      << test_support::read_file(home / "data/software-updates/last-error.json");
  // For the window of the launcher started next to say what it now is.
  EXPECT_EQ(test_support::read_file(home / "data/software-updates/installed.json"),
            R"({"version":"0.7.0"})");

  // The core ended after the restart; nothing of the update still runs.
  const auto left = test_support::left_behind(30s, before);
  EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(Shells, UpdatePageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
