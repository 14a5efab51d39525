// The legacy application as a player meets it: the real program behind the
// real window module, driven through the pages' own controls, and the core
// itself started in its legacy modes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/launch/launch_options.h"
#include "core/legacy/legacy_bootstrap.h"
#include "core/state/app_state.h"
#include "core/state/quit_question.h"
#include "tests/support/core_process.h"
#include "tests/support/display_for_tests.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/launchable_instance.h"
#include "tests/support/legacy_run.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"

namespace legacy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::answer_message;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

// Drives the legacy application from end to end and checks what it leaves behind. The window tests
// host the application in this process: a callback clicks the pages' controls and waits for
// conditions in the page, and the checks after it look at the exit status, the state file and the
// running game. The core tests start the built programs as child processes and judge them by
// status, output, files and memory map. Both fixtures keep their data in a temporary folder of
// their own, so no test sees another's state. on_display is a namespace-scope value, so the
// display is arranged before the test bodies run.
[[maybe_unused]] const bool on_display =
    test_support::run_on_own_display(KESTROVE_ON_DISPLAY_SCRIPT);

const std::string kQuitQuestion(state::kQuitQuestionText);

// A library that the process has loaded shows up in this text by its path, which is how a test can
// tell from outside that the web view is in use. A process that has gone gives an empty string.
std::string maps_of(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The id of the instance named `name` in the state file; empty when none.
std::string instance_id(const fs::path& data, std::string_view name) {
  // Text that does not parse, a state with no instances array and a match without an id all end as
  // an empty string, so callers test the id before building paths from it. With two instances of
  // the same name the first one counts.
  auto state = base::parse_tolerant(test_support::read_file(data / "state.json"));
  if (!state) return {};
  if (const json::array* instances = json::array_member(*state, "instances"))
    for (const json::value& instance : *instances)
      if (json::text_member(instance, "name") == name)
        return std::string(json::text_member(instance, "id").value_or(""));
  return {};
}

// Whether a process works in `folder` (the game of that instance).
bool game_runs_in(const fs::path& folder) {
  std::error_code error;
  // The cwd links in /proc hold resolved absolute paths, so a folder reached through a symbolic
  // link has to be resolved too before the two can be equal.
  const fs::path wanted = fs::canonical(folder, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // Many entries have no cwd link to read, such as /proc/meminfo or processes of other users.
    // The error code keeps those from throwing, and the scan goes on.
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "cwd", unreadable) == wanted) return true;
  }
  return false;
}

// True means only that the path exists, not that its writer has finished with it.
bool wait_for_file(const fs::path& path, std::chrono::seconds patience = 60s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!fs::exists(path)) {
    // The file is looked for before the clock, so one that appears during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The order of the members matters: data is built from home and endpoints from fake. They are
// destroyed in reverse, so endpoints goes before the fake service it was given, and the temporary
// folder goes last.
class LegacyWindowApp : public ::testing::Test {
 protected:
  // This route is in place for each test of the fixture. A test that needs more of the service
  // adds it in its own body, as the first one does with serve_online and serve_release.
  void SetUp() override { fake.route("www.baidu.com", "/", test_support::FakeRoute{}); }

  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(LegacyWindowApp, ANewPlayerSetsUpInstallsLaunchesAndQuitsWithTheGameRunning) {
  test_support::serve_online(fake);
  // The counts and sizes are small so that the install goes through every kind of download and
  // still ends quickly.
  test_support::ReleaseShape shape{
      .version = "1.20.1", .assets = 20, .libraries = 3, .client_jar_bytes = 4096};
  // The jar and the main class must be set together, because the launch later starts this class
  // from the installed jar. That gives the test a game it can steer through fake-game.txt.
  shape.client_jar = test_support::read_file(test_support::fake_game_jar());
  shape.main_class = test_support::kFakeGameMainClass;
  test_support::serve_release(fake, test_support::make_release(shape));

  // Kept outside the callback because the checks after the run need it. A failed ASSERT inside the
  // callback leaves only the callback, not the test, so the id may still be empty afterwards.
  std::string id;
  int status = test_support::run_legacy_app_with(data, [&](shell::Shell&,
                                                           platform::web::Window& window) {
    // The state shows: the pages start on the program's snapshot.
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s))
        << page_text(window, "#notices");

    ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
    ASSERT_TRUE(set_value(window, "[name='offline-name']", "Ferrum"));
    ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
    // The header is read rather than the form, which shows that the new account also became the
    // current player.
    EXPECT_TRUE(page_wait(window, "document.getElementById('player').textContent === 'Ferrum'"))
        << page_text(window, "#player");

    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(set_value(window, "[name='memory_mb']", "2048"));
    ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#settings-form .status')?.textContent === '设置已保存'"))
        << page_text(window, "#settings-form .status");

    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
    // The version list arrives after the form does, so the option must exist before the filter can
    // choose it.
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('select[name=version] option[value=\"1.20.1\"]')", 90s));
    // The filter text is a part of 1.20.1, and the form has to select that version by itself. The
    // test never sets the select, so the install below uses what the filter picked.
    ASSERT_TRUE(set_value(window, "[name='version-filter']", "1.20"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('select[name=version]').value === '1.20.1'"));
    ASSERT_TRUE(set_value(window, "#new-instance [name='name']", "Main"));
    ASSERT_TRUE(click_on(window, "[data-action='install']"));
    ASSERT_TRUE(page_wait(
        window, "[...document.querySelectorAll('.row .name')].some(n => n.textContent === 'Main')",
        120s))
        << page_text(window, "#tasks");
    // The row alone does not show that the install succeeded. A task marked done may also have
    // failed, so both marks are checked.
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('.task[data-done=\"true\"][data-failed=\"false\"]')", 60s))
        << page_text(window, "#tasks");

    // The installed game runs on the real java until it is stopped.
    id = instance_id(data, "Main");
    ASSERT_FALSE(id.empty());
    test_support::write_file(data / "instances" / id / "fake-game.txt", "wait\n");
    // Both files must be written before the launch is pressed. The Java path is resolved first,
    // and canonical throws when the machine has no /usr/bin/java, so the test stops here rather
    // than at a launch that cannot work.
    game::launch::Options options;
    options.java_path = fs::canonical("/usr/bin/java").string();
    options.garbage_collector = "default";
    test_support::write_file(data / "instance-options" / (id + ".json"),
                             game::launch::write_options(options));
    ASSERT_TRUE(click_on(window, "[data-manage='" + id + "']"));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    // The stop control stands for a running game. It is checked again after the first answer to
    // show that cancelling left the game alone.
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')", 90s))
        << page_text(window, "#tasks");

    // 取消 keeps the window and the game; 退出 ends the application.
    ASSERT_TRUE(click_on(window, "[data-window='close']"));
    // Answers are given by index: 0 is 取消 and 1 is 退出. Each press of the close control asks anew,
    // so the second press needs an answer of its own.
    ASSERT_TRUE(answer_message(kQuitQuestion, 0));
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')"));
    ASSERT_TRUE(click_on(window, "[data-window='close']"));
    ASSERT_TRUE(answer_message(kQuitQuestion, 1));
  });
  EXPECT_EQ(status, 0);
  // Read once the application has ended, so these checks cover what was saved and not what the
  // pages were showing. The searches match the text exactly, including the space after the colon.
  const std::string state = test_support::read_file(data / "state.json");
  EXPECT_NE(state.find("\"memory_mb\": 2048"), std::string::npos);
  EXPECT_NE(state.find("\"Ferrum\""), std::string::npos);
  EXPECT_NE(state.find("\"name\": \"Main\""), std::string::npos);
  // The game was left to run.
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(game_runs_in(data / "instances" / id));
  // The game was told to wait, so it would outlive the test and keep working in a folder that is
  // about to be removed.
  test_support::end_games_in(data / "instances" / id);
}

// Runs `work` on the loop the window module runs (GTK's main thread) and
// waits for it.
void on_main(const std::function<void()>& work) {
  // The promise is shared because std::function needs a callable it can copy and a promise can
  // only be moved. The work itself can be taken by reference, since this call does not return
  // before it has run. The loop must be running, and a call from the main thread would wait for
  // itself forever.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  platform::web::post([&work, done] {
    work();
    done->set_value();
  });
  finished.wait();
}

// Follows one button through the whole bar: the page sends it, the controller records it for
// window main, and a press opens the same panel as the page's control. The callback runs beside
// the main loop, so each look at the bar goes through on_main.
TEST_F(LegacyWindowApp, ThePagesTouchBarIsRecordedForMainAndAPressDoesWhatItsControlDoes) {
  int status = test_support::run_legacy_app_with(
      data,
      [&](shell::Shell& shell, platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s))
            << page_text(window, "#notices");
        ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
        const shell::TouchBarEntries bar = shell.touch_bar();
        // The three entries besides update are filled in test builds only, so this stops the test
        // early when the module was built without them.
        ASSERT_TRUE(bar.update && bar.recorded && bar.model && bar.press);

        // The appearance page offers one button, 导入皮肤.
        json::value model;
        // The page sends its bar some time after the click, so the model is polled for up to 30
        // seconds. A null text or one that does not parse leaves the model null and leads to
        // another look.
        auto until = std::chrono::steady_clock::now() + 30s;
        while (model.is_null() && std::chrono::steady_clock::now() < until) {
          on_main([&] {
            const char* text = bar.model(shell.native_window("main"));
            if (!text) return;
            if (auto parsed = base::parse_tolerant(text)) model = std::move(*parsed);
          });
          // A script between looks, as the page driver's waits run.
          if (model.is_null()) {
            EXPECT_TRUE(page_wait(window, "true"));
          }
        }
        ASSERT_TRUE(model.is_object()) << "no bar was recorded for window main";
        const json::array* items = json::array_member(model, "items");
        ASSERT_TRUE(items && items->size() == 1) << model;
        EXPECT_EQ(json::text_member((*items)[0], "label"), "导入皮肤");
        EXPECT_EQ(json::bool_member((*items)[0], "enabled"), true);
        EXPECT_EQ(json::bool_member((*items)[0], "accent"), true);
        std::string recorded;
        // The text is copied into a string while still on the main thread, so the check below does
        // not read the controller's memory from this one.
        on_main([&] {
          const char* text = bar.recorded(shell.native_window("main"));
          recorded = text ? text : "";
        });
        EXPECT_NE(recorded.find(R"("action":"import")"), std::string::npos) << recorded;

        // Pressed while the window is the key window, the button opens the
        // skin panel the page's own 导入皮肤 button opens.
        // The window manager may take a moment to make the window key; the
        // guards drop a press until then.
        int pressed = 0;
        until = std::chrono::steady_clock::now() + 30s;
        // Each round asks for focus again, and a press is tried only once GTK calls the window
        // active. The page's view of focus is not enough, because the two can change at different
        // moments.
        while (pressed != 1 && std::chrono::steady_clock::now() < until) {
          shell.window_operation("main", shell::WindowOperation::focus);
          EXPECT_TRUE(page_wait(window, "document.hasFocus()"));
          on_main([&] {
            if (gtk_window_is_active(GTK_WINDOW(shell.native_window("main"))))
              pressed = bar.press(shell.native_window("main"), 0);
          });
        }
        ASSERT_EQ(pressed, 1);
        GtkWidget* panel = nullptr;
        std::string title;
        until = std::chrono::steady_clock::now() + 30s;
        // The panel is a GTK window of its own, not part of the page, so it is searched for among
        // the toplevel windows. Its title is taken in the same step, on the main thread.
        while (!panel && std::chrono::steady_clock::now() < until) {
          on_main([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next)
              if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                  gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                panel = GTK_WIDGET(item->data);
                title = gtk_window_get_title(GTK_WINDOW(panel)) ?: "";
              }
            // This frees the list alone. The windows in it still belong to GTK, so the panel
            // pointer stays usable for the steps below.
            g_list_free(windows);
          });
          if (!panel) {
            EXPECT_TRUE(page_wait(window, "true"));
          }
        }
        ASSERT_NE(panel, nullptr) << "the press opened no panel";
        EXPECT_EQ(title, "导入皮肤");
        // The panel is a sheet on the window: a press meanwhile is dropped.
        on_main([&] { pressed = bar.press(shell.native_window("main"), 0); });
        EXPECT_EQ(pressed, 0);
        // Cancelling ends the panel without a file chosen, so the callback does not return with a
        // dialog still open.
        on_main([&] { gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL); });
      },
      {}, 0ms);
  // The callback returns without closing the window, unlike the first test, so the status expected
  // is the one for an application left open.
  EXPECT_EQ(status, test_support::kLegacyLeftOpen);
}

// Every page that offers buttons gets its bar in window "main": the door takes
// only the bar's own action names, so a page naming another action would get
// none.
TEST_F(LegacyWindowApp, EveryPageThatOffersButtonsGetsItsBar) {
  // The name goes into the data-page selector. The labels are compared as a whole list, so their
  // order and number count as well as their text.
  struct Page {
    const char* name;
    std::vector<std::string> labels;
  };
  const std::vector<Page> pages{
      {"accounts", {"Microsoft 登录", "添加离线账号"}},
      {"settings", {"保存设置"}},
      {"network", {"检测网络"}},
      {"servers", {"查询服务器"}},
      {"mods", {"搜索"}},
      {"multiplayer", {"开房"}},
      {"worlds", {"导入存档"}},
      {"appearance", {"导入皮肤"}},
      {"instances", {"新建实例"}},
  };
  int status = test_support::run_legacy_app_with(
      data,
      [&](shell::Shell& shell, platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s))
            << page_text(window, "#notices");
        const shell::TouchBarEntries bar = shell.touch_bar();
        ASSERT_TRUE(bar.model);
        for (const auto& page : pages) {
          SCOPED_TRACE(page.name);
          ASSERT_TRUE(click_on(window, std::string("[data-page='") + page.name + "']"));
          std::vector<std::string> labels;
          const auto until = std::chrono::steady_clock::now() + 30s;
          // The first looks may still find the bar of the page before. After accounts, for
          // example, the two account buttons can be there when settings is already chosen, so the
          // loop waits for the exact list and starts each look with an empty one.
          while (labels != page.labels && std::chrono::steady_clock::now() < until) {
            labels.clear();
            on_main([&] {
              const char* text = bar.model(shell.native_window("main"));
              if (!text) return;
              auto model = base::parse_tolerant(text);
              if (!model) return;
              if (const json::array* items = json::array_member(*model, "items"))
                for (const auto& item : *items)
                  labels.emplace_back(json::text_member(item, "label").value_or(""));
            });
            // A script between looks, as the page driver's waits run.
            if (labels != page.labels) {
              EXPECT_TRUE(page_wait(window, "true"));
            }
          }
          // When the time runs out this prints the last labels seen, and the loop goes on to the
          // next page. The trace above names the page that failed.
          EXPECT_EQ(labels, page.labels);
        }
      },
      {}, 0ms);
  EXPECT_EQ(status, test_support::kLegacyLeftOpen);
}

// The core itself in its legacy modes, started as the launch script or the
// stub starts it.
class LegacyCore : public ::testing::Test {
 protected:
  // Points every folder the core might use, including HOME and the XDG ones, into the temporary
  // folder, so a run leaves the real user's files alone. The legacy mode is forced by default, and
  // a test may change the result before it starts the process.
  test_support::CoreLaunch launch(std::vector<std::string> arguments) {
    return {.args = std::move(arguments),
            .env = {{"KESTROVE_CORE_DATA_DIR", std::nullopt},
                    {"KESTROVE_LEGACY_GUI", "1"},
                    {"KESTROVE_PREVIEW_DATA_DIR", data.string()},
                    {"HOME", home.path().string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"XDG_DATA_HOME", (home / "share").string()}},
            .working_dir = home.path()};
  }

  test_support::TempDir home;
  fs::path data = home / "data";
};

TEST_F(LegacyCore, AnOfflineStartRunsTheGameWithoutAWindowAndEndsWithItsStatus) {
  // The argument template makes the username option part of the game's command line, which the log
  // check below looks for.
  test_support::seed_launchable_instance(data, "--username ${auth_player_name}");
  test_support::write_file(data / "instances/inst/fake-game.txt", "exit 0\n");
  auto run = test_support::run_to_end(KESTROVE_CORE_EXE, launch({"--launch-offline", "inst"}));
  EXPECT_EQ(run.status, 0) << run.error;
  // The game ran: its output is in the launcher's log of the instance.
  EXPECT_NE(test_support::read_file(data / "logs/inst.log").find("ARG --username"),
            std::string::npos);

  // An unknown id must fail with status 1 and say why on the error output, where a script that
  // started the core can see it.
  auto unknown =
      test_support::run_to_end(KESTROVE_CORE_EXE, launch({"--launch-offline", "no-such-id"}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.error.find(state::kInstanceNotFound), std::string::npos) << unknown.error;
}

TEST_F(LegacyCore, TheStubOpensTheLegacyWindowOnAnOldSystemAndTermEndsItWithTheStateSaved) {
  // The stub starts the core beside itself; the core finds its module beside its own file.
  const fs::path bundle = home / "bundle";
  fs::create_directories(bundle);
  // The stub is copied so that its own place is the bundle, while the core is linked so that its
  // real file stays beside its module. Copying the core too would leave it without a module to
  // find.
  fs::copy_file(KESTROVE_STUB_EXE, bundle / "vantlock");
  fs::create_symlink(KESTROVE_CORE_EXE, bundle / "kestrove-quon-core");
  test_support::CoreLaunch start = launch({});
  // With the variable gone, nothing asks for the legacy window outright. The choice has to come
  // from the system version set on the next line.
  start.env["KESTROVE_LEGACY_GUI"] = std::nullopt;
  start.env["KESTROVE_TEST_SYSTEM_VERSION"] = "12";
  test_support::CoreProcess core(bundle / "vantlock", start);

  ASSERT_TRUE(wait_for_file(data / "state.json")) << core.error_output();
  // The pages load once the setup has run; the window is up when they call.
  std::string maps;
  // Looks up to 400 times at 50 ms intervals, about 20 seconds in all. The pid is that of the
  // process the test started, so the library has to be mapped there and not in some child.
  for (int i = 0; i < 400 && maps.find("libwebkit2gtk") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    maps = maps_of(core.pid());
  }
  EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos);
  // Gives the writes of the start time to settle, so that a late one is not taken for the save at
  // exit.
  std::this_thread::sleep_for(1s);
  struct stat before {};
  ASSERT_EQ(::stat((data / "state.json").c_str(), &before), 0);

  ::kill(core.pid(), SIGTERM);
  // Status 0 shows that the signal led to an orderly exit. A process killed by the signal would
  // not end with a status of its own.
  EXPECT_EQ(core.wait(), 0) << core.error_output();
  // The exit sequence wrote the state again.
  struct stat after {};
  ASSERT_EQ(::stat((data / "state.json").c_str(), &after), 0);
  // A file replaced by a new one changes its inode, and one rewritten in place changes its time.
  // Both parts of the time are compared: writes at 10.5 and 12.5 seconds have the same nanoseconds
  // but not the same seconds.
  EXPECT_TRUE(before.st_ino != after.st_ino || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
              before.st_mtim.tv_sec != after.st_mtim.tv_sec);
}

}  // namespace
}  // namespace legacy
