// 系统与自动化 of 设置 as the player meets it, offline: the permission
// report and the data folder show, a theme goes to a file through the save
// panel, the privacy pane this system lacks is answered, and Java 21 waits
// for the network; and, against the vendors' fake, Java 21 is prepared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/assistant/automation/java_install.h"
#include "core/base/strict_json.h"
#include "core/net/connectivity.h"
#include "host/window/page_service.h"
#include "pages/page_set.h"
#include "platform/platform_identity.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/java_package_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::answer_file_panel;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;

// The page's main path, in the desktop host and in the legacy window.
class SystemPageInBothShells : public ::testing::TestWithParam<test_support::PageShell> {};

TEST_P(SystemPageInBothShells, TheMachineAndDataFolderShowAndAThemeIsExported) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  const fs::path shots = home / "shots";
  const fs::path exported = home / "out/mine.json";
  fs::create_directories(exported.parent_path());
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  test_support::write_file(data / "notes.txt", "kept\n");
  json::value page_theme;

  int status = test_support::run_pages_in(GetParam(), data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    // This system has no full-disk-access pane: the page says so and offers
    // no control that could only answer that it is not supported.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#permission-status [data-access]')"));
    EXPECT_EQ(page_text(window, "#permission-status [data-access='none']"),
              "这个系统没有“完全磁盘访问”这类授权，无需设置。");
    EXPECT_EQ(
        page_eval(window, "return !!document.querySelector('[data-action=privacy-settings]');")
            .value_or(json::value(true)),
        json::value(false));
    // Where the data is, not a listing of its files.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#data-tree [data-data-folder]')"))
        << page_text(window, "#system-settings");
    const std::string folder = page_text(window, "#data-tree [data-data-folder]");
    EXPECT_TRUE(folder == data.string() || folder == fs::weakly_canonical(data).string()) << folder;
    EXPECT_EQ(page_text(window, "#system-settings").find("notes.txt"), std::string::npos);

    ASSERT_TRUE(click_on(window, "[data-action='install-java']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#java-status')?.textContent === " +
                                      json::quoted(net::kOffline)))
        << page_text(window, "#java-status");
    EXPECT_TRUE(
        page_wait(window, "!document.querySelector('[data-action=\"install-java\"]').disabled"));
    ASSERT_TRUE(page_eval(window,
                          "document.querySelector('#system-settings').scrollIntoView();"
                          "return true;"));
    auto shot = test_support::capture_page(window);
    ASSERT_TRUE(shot);
    test_support::write_file(shots / "system.png", *shot);

    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(click_on(window, "[data-action='theme-export']"));
    ASSERT_TRUE(answer_file_panel(exported.string()));
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('#themes-area .status')?.textContent "
                          "=== '主题已导出'"))
        << page_text(window, "#themes-area");
    // The chosen theme as the page set's own list has it (read here: the
    // legacy window's policy lets no page script fetch it).
    auto id = page_eval(window, "return document.querySelector('[name=\"theme\"]').value;");
    ASSERT_TRUE(id && id->is_string());
    auto all = base::parse(pages::page_file("themes.json"));
    ASSERT_TRUE(all && all->is_array());
    for (const json::value& theme : all->as_array())
      if (json::text_member(theme, "id") == std::string_view(id->as_string())) page_theme = theme;
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(page_theme.is_object());
  auto written = base::parse(test_support::read_file(exported));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, page_theme);
  if (const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES"))
    fs::copy(shots, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

TEST(SystemPage, JavaTwentyOneIsPreparedFromTheVendorsPackage) {
  std::vector<std::string> hosts = test_support::java_package_hosts();
  hosts.insert(hosts.end(), {"www.baidu.com", "www.google.com"});
  test_support::HttpsFake web{hosts};
  web.route("www.baidu.com", "/", test_support::FakeRoute{});
  test_support::TempDir home;
  const test_support::OfferedJava offered = test_support::offer_linux_java(web, home / "a.tar.gz");
  test_support::TestEndpoints endpoints{web};
  const fs::path data = home / "data";
  fs::create_directories(data);
  // No managed runtime of an earlier install is found in the second root.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config = config ? config : "";
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  const fs::path java = fs::canonical(data) /
                        ("runtimes/java-21-" + platform::this_platform().java_arch) /
                        offered.java_in_runtime;

  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click_on(window, "[data-page='settings']"));
        ASSERT_TRUE(click_on(window, "[data-action='install-java']"));
        EXPECT_TRUE(page_wait(
            window,
            "document.querySelector('#java-status')?.textContent === " +
                json::quoted(std::string(assistant::automation::kJavaReadyPrefix) + java.string()),
            60s))
            << page_text(window, "#java-status");
      });
  if (config)
    ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, SystemPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
