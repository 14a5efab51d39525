// The 实例 page's choices and dialogs as a player meets them: the chosen
// instance across starts, the new-instance dialog offline and per loader,
// install results on the task panel, and a game folder brought in through
// 导入. A real window with the test-build core behind it; the game service
// answers on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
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

const std::string kReady = "document.body.dataset.ready === 'true'";
const std::string kChosenRow =
    "document.querySelector('#instances-page .row.selected')?.dataset.manage";

class InstanceDialogs : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
  }
  void seed(const std::vector<state::Instance>& instances) {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      for (state::Instance instance : instances) {
        instance.game_dir = (data / "instances" / instance.id).string();
        fs::create_directories(instance.game_dir);
        db.instances.push_back(instance);
      }
    }));
  }
  // Delivers an event to the page as the host does, through its one way in.
  static bool deliver(platform::web::Window& window, const std::string& event,
                      const json::value& payload) {
    const std::string message = json::compact(json::object{{"event", event}, {"payload", payload}});
    return page_eval(window, "window.__quonReceive('core:event', " + json::quoted(message) +
                                 "); return true;")
        .has_value();
  }
  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

// Each of these runs in the desktop host and in the legacy window.
class InstanceDialogsInBothShells : public InstanceDialogs,
                                    public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, drive);
  }
};

// The instance chosen last is the one a new start opens on, though another
// was played later.
TEST_P(InstanceDialogsInBothShells, TheChosenInstanceIsKeptAcrossStarts) {
  test_support::serve_online(fake);
  seed({{.id = "first",
         .name = "First",
         .version = "1.20.1",
         .loader = "vanilla",
         .managed = true,
         .last_played = 1'700'000'000},
        {.id = "walk",
         .name = "FabricWalk",
         .version = "1.20.1",
         .loader = "fabric",
         .managed = true}});

  EXPECT_EQ(run([&](platform::web::Window& window) {
              ASSERT_TRUE(page_wait(window, kReady, 90s));
              EXPECT_EQ(page_eval(window, "return " + kChosenRow + ";").value_or(json::value()),
                        "first");
              ASSERT_TRUE(click_on(window, "[data-manage='walk']"));
              ASSERT_TRUE(page_wait(window, kChosenRow + " === 'walk'"));
            }),
            0);
  EXPECT_EQ(
      run([&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, kReady, 90s));
        EXPECT_TRUE(page_wait(window, kChosenRow + " === 'walk'"))
            << page_eval(window, "return " + kChosenRow + ";").value_or(json::value());
        ASSERT_TRUE(click_on(window, "[data-page='mods']"));
        EXPECT_TRUE(page_wait(
            window, "document.querySelector('select[name=mods-instance]')?.value === 'walk'"));
        EXPECT_FALSE(page_eval(window, "return !!document.querySelector('#mods-unsupported');")
                         .value_or(json::value(true))
                         .as_bool());
      }),
      0);
}

// Offline, the first new-instance dialog after a start says that its list
// is the built-in one and that this computer is offline, as a second does;
// also when it opens before the start's internet check has ended (the
// probes answer nothing for a few seconds, then close).
TEST_P(InstanceDialogsInBothShells, TheFirstNewInstanceDialogOfflineSaysItsListIsBuiltIn) {
  for (const char* host : {"www.baidu.com", "www.google.com"})
    fake.route(host, "/", test_support::FakeRoute{.stall_head = true, .stall_time = 4s});
  const std::string note =
      "(document.querySelector('#new-instance [data-version-note]')?.textContent ?? '')";
  const std::string said =
      note + ".includes('本机未联网。') && " + note + ".includes('内置的版本列表')";
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('#new-instance select[name=version] option')", 60s))
        << page_text(window, "#new-instance");
    EXPECT_TRUE(page_wait(window, said, 60s))
        << page_eval(window, "return " + note + ";").value_or(json::value());
    ASSERT_TRUE(page_wait(window, kReady, 90s));
    ASSERT_TRUE(click_on(window, "#new-instance button.quiet"));
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    EXPECT_TRUE(page_wait(window, said))
        << page_eval(window, "return " + note + ";").value_or(json::value());
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, InstanceDialogsInBothShells, test_support::kBothShells,
                         test_support::shell_name);

// NeoForge is offered only the versions it installs on and says so at the
// choice; a failed install's card gives way to the later install's result;
// a Fabric instance whose Fabric API could not be fetched says so; the new
// instance is the chosen one.
TEST_F(InstanceDialogs, InstallsOfferWhatTheirLoaderTakesAndTheLatestResultStands) {
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 4, .libraries = 2, .client_jar_bytes = 4096});
  test_support::serve_release(fake, release);
  test_support::serve_fabric(fake, release);
  seed({{.id = "old", .name = "Old", .version = "1.20.1", .loader = "vanilla", .managed = true}});
  const std::string listed =
      "document.querySelector('#new-instance select[name=version] option[value=\"1.20.1\"]')";
  const std::string loader_note =
      "document.querySelector('#new-instance [data-loader-note]')?.textContent";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, kReady, 90s));
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(window, listed));
    ASSERT_TRUE(set_value(window, "#new-instance select[name=loader]", "neoforge"));
    EXPECT_TRUE(page_wait(window, "!" + listed));
    EXPECT_EQ(page_eval(window, "return " + loader_note + ";").value_or(json::value()),
              "NeoForge 只能自动安装 1.20.2 及以后的正式版；更早的版本请选 Forge。");
    ASSERT_TRUE(set_value(window, "#new-instance select[name=loader]", "forge"));
    EXPECT_TRUE(page_wait(window, listed + " && " + loader_note + " === ''"));
    ASSERT_TRUE(click_on(window, "#new-instance button.quiet"));
    test_support::capture_every_look(window, "new-instance-neoforge", [&] {
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
      ASSERT_TRUE(set_value(window, "#new-instance select[name=loader]", "neoforge"));
      ASSERT_TRUE(page_wait(window, loader_note + " !== ''"));
    });
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));

    // Forge has no version for this game here: its install fails.
    const auto install = [&](const std::string& name, const std::string& loader) {
      ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
      ASSERT_TRUE(page_wait(window, listed));
      ASSERT_TRUE(set_value(window, "#new-instance [name='name']", name));
      ASSERT_TRUE(set_value(window, "#new-instance select[name=loader]", loader));
      ASSERT_TRUE(page_wait(window, listed));
      ASSERT_TRUE(click_on(window, "[data-action='install']"));
      ASSERT_TRUE(page_wait(window, "!document.querySelector('#new-instance')"))
          << page_text(window, "#new-instance");
    };
    install("Broken", "forge");
    const std::string failed = "document.querySelector('.task[data-failed=\"true\"]')";
    ASSERT_TRUE(page_wait(window, failed, 90s)) << page_text(window, "#tasks");
    install("Walk", "fabric");
    const std::string succeeded =
        "document.querySelector('.task[data-done=\"true\"][data-failed=\"false\"]')";
    ASSERT_TRUE(page_wait(window, succeeded, 120s)) << page_text(window, "#tasks");
    // The later result replaced the earlier failure.
    EXPECT_FALSE(
        page_eval(window, "return !!" + failed + ";").value_or(json::value(true)).as_bool())
        << page_text(window, "#tasks");
    // The companion mod's Fabric API could not be fetched: the card says so and stays.
    EXPECT_TRUE(page_wait(
        window,
        succeeded + "?.querySelector('.warning')?.textContent.startsWith('Fabric API 未安装：')"))
        << page_text(window, "#tasks");
    test_support::capture_every_look(window, "install-fabric-api", [&] {
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(page_wait(window, succeeded + "?.querySelector('.warning')"));
    });
    // The fresh instance is the chosen one.
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#instances-page .detail h2')?.textContent === 'Walk'"))
        << page_text(window, "#instances-page");
  });
  EXPECT_EQ(status, 0);
}

// An installer that runs on its own reports no count: its card shows a
// running bar under its latest step, not an empty one.
TEST_F(InstanceDialogs, AnInstallerRunningOnItsOwnShowsARunningBar) {
  test_support::serve_online(fake);
  const json::array steps{json::object{{"label", "下载并校验游戏文件"}, {"status", "running"}},
                          json::object{{"label", "准备兼容的 Java"}, {"status", "pending"}}};
  const auto report = [&](const std::string& label, int current, int total) {
    return json::object{{"id", "forge-job"}, {"label", label}, {"current", current},
                        {"total", total},    {"done", false},  {"error", nullptr},
                        {"steps", steps}};
  };
  const std::string bar = "document.querySelector('.task[data-job=forge-job] progress')";
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, kReady, 90s));
    ASSERT_TRUE(deliver(window, "job-progress", report("获取官方版本信息", 3, 10)));
    ASSERT_TRUE(page_wait(window, bar + "?.value === 3"));
    EXPECT_EQ(page_eval(window, "return " + bar + ".dataset.running;").value_or(json::value()),
              "false");
    ASSERT_TRUE(
        deliver(window, "job-progress", report("正在安装 Forge，首次处理可能需要几分钟", 0, 1)));
    EXPECT_TRUE(page_wait(
        window, bar + "?.dataset.running === 'true' && !" + bar + ".hasAttribute('value')"));
    EXPECT_EQ(page_text(window, ".task[data-job=forge-job] strong"),
              "正在安装 Forge，首次处理可能需要几分钟");
    const fs::path folder = fs::current_path() / "page-captures";
    fs::create_directories(folder);
    EXPECT_TRUE(test_support::save_capture(window, folder / "installer-running-zh-CN.png"));
  });
  EXPECT_EQ(status, 0);
}

// A game folder's version reads as the instance card reads it, the name a
// player would give it comes pre-filled, the dialog stays within a small
// window with its close in reach, and it closes once the instance is added.
TEST_F(InstanceDialogs, AGameFolderImportsByItsReadableVersionAndTheDialogCloses) {
  test_support::serve_online(fake);
  const fs::path folder = home / "Old Game";
  const std::string fabric = "fabric-loader-0.15.11-1.20.1";
  test_support::write_file(folder / "versions/1.20.1/1.20.1.json",
                           R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main",)"
                           R"("libraries":[],"javaVersion":{"majorVersion":17}})");
  test_support::write_file(folder / "versions/1.20.1/1.20.1.jar", "client");
  test_support::write_file(folder / "versions" / fabric / (fabric + ".json"),
                           R"({"id":")" + fabric +
                               R"(","inheritsFrom":"1.20.1","mainClass":"knot",)"
                               R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
  const std::string within =
      "(() => { const d = document.querySelector('#import-dialog').getBoundingClientRect();"
      " const c = document.querySelector('#import-dialog .actions "
      "button.quiet').getBoundingClientRect();"
      " return d.top >= 0 && d.bottom <= innerHeight && c.top >= d.top && c.bottom <= d.bottom; "
      "})()";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, kReady, 90s));
    ASSERT_TRUE(test_support::resize_window(window, 760, 620));
    const auto open_folder = [&] {
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-action='import']"));
      ASSERT_TRUE(click_on(window, "[data-action='import-folder']"));
      ASSERT_TRUE(test_support::answer_file_panel(folder.string()));
      ASSERT_TRUE(page_wait(window, "document.querySelector('[name=import-version]')"))
          << page_text(window, "#import-dialog");
    };
    open_folder();
    EXPECT_EQ(page_eval(window,
                        "return [...document.querySelectorAll('[name=import-version] option')]"
                        ".map((o) => o.textContent).join('|');")
                  .value_or(json::value()),
              "1.20.1 · 原版|1.20.1 · Fabric 0.15.11");
    EXPECT_EQ(page_eval(window, "return document.querySelector('[name=import-name]').value;")
                  .value_or(json::value()),
              "1.20.1");
    ASSERT_TRUE(set_value(window, "[name='import-version']", fabric));
    EXPECT_EQ(page_eval(window, "return document.querySelector('[name=import-name]').value;")
                  .value_or(json::value()),
              "Fabric 1.20.1");
    EXPECT_TRUE(page_wait(window, within)) << page_text(window, "#import-dialog");
    ASSERT_TRUE(click_on(window, "[data-action='import-version']"));
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#import-dialog')"))
        << page_text(window, "#import-dialog");
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('.notice')?.textContent === '已添加实例 Fabric 1.20.1'"))
        << page_text(window, "#notices");
    EXPECT_TRUE(page_wait(
        window,
        "document.querySelector('#instances-page .detail h2')?.textContent === 'Fabric 1.20.1'"))
        << page_text(window, "#instances-page");
    test_support::capture_every_look(window, "import-folder", open_folder);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

}  // namespace window
