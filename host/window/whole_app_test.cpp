// The whole launcher as a player meets it: a real window with our pages, the
// host's page entry and the real test-build core behind it, driven through
// the pages' own controls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>

#include "core/content/packs/file_drop_manifest.h"
#include "core/content/packs/pack_install.h"
#include "core/game/launch/launch_options.h"
#include "core/legacy/door/vocabulary.h"
#include "core/rpc/commands_accounts_appearance.h"
#include "core/rpc/commands_content_world.h"
#include "core/rpc/commands_game_instance.h"
#include "core/rpc/commands_services_assistant.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/host_controls.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/engine/store.h"
#include "host/window/page_service.h"
#include "host/window/test_hooks.h"
#include "pages/page_set.h"
#include "platform/spawn.h"
#include "platform/web_view/main_thread.h"
#include "tests/support/core_session.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::page_eval;
using test_support::page_wait;

// Clicks the first element matching `selector`, once it exists.
bool click(platform::web::Window& window, const std::string& selector) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, found + ".click(); return true;").has_value();
}

// Sets a form control's value as typing would.
bool type_into(platform::web::Window& window, const std::string& selector,
               const std::string& value) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, "const e = " + found + "; e.value = " + json::quoted(value) +
                               "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                               " return true;")
      .has_value();
}

std::string text_of(platform::web::Window& window, const std::string& selector) {
  auto value = page_eval(window, "return document.querySelector(" + json::quoted(selector) +
                                     ")?.textContent ?? null;");
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Each test runs in the desktop host and in the legacy window.
class WholeApp : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  }
  bool desktop() const { return GetParam() == test_support::PageShell::desktop; }
  window::HostSetup setup() {
    return {.data_dir = data.string(),
            .offline_id = {},
            .capture_path = desktop() ? capture.string() : std::string(),
            .pages = {},
            .bridge_script = {},
            .icon_png = {}};
  }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, drive, setup());
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path capture = home / "capture.png";
  // The game service's hosts and the hosts a modpack's files come from.
  static std::vector<std::string> hosts() {
    std::vector<std::string> all = test_support::service_hosts();
    for (std::string_view host : content::packs::pack_hosts()) all.emplace_back(host);
    return all;
  }
  test_support::HttpsFake fake{hosts()};
  test_support::TestEndpoints endpoints{fake};
};

TEST_P(WholeApp, APlayerLaunchesStopsReadsTheLogAndChangesSettings) {
  test_support::seed_launchable_instance(
      data, "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory}");

  // The host's own capture of the page, taken once the page shows the
  // player rather than 6 s after the window is set up, which a loaded machine
  // can reach before the page does.
  std::promise<std::function<void()>> capture_ready;
  window::set_capture_wait(
      [&](std::function<void()> capture) { capture_ready.set_value(std::move(capture)); });
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'"));
    EXPECT_TRUE(page_wait(window, "document.getElementById('player').textContent === 'Ferrum'"))
        << text_of(window, "#player");
    if (desktop()) {
      auto capture = capture_ready.get_future();
      ASSERT_EQ(capture.wait_for(30s), std::future_status::ready);
      platform::web::run_on_main(capture.get());
    }

    ASSERT_TRUE(click(window, "[data-manage='inst']"));
    ASSERT_TRUE(click(window, "[data-action='launch']"));
    // The launch's job shows in the task panel; the running game turns the
    // control into 停止.
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-job^=\"launch-inst\"]')"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"stop\"]')", 60s));
    EXPECT_EQ(text_of(window, "[data-manage='inst'] .badge"), "运行中");
    // Opened while the game runs, the log follows it and marks its end.
    ASSERT_TRUE(click(window, "[data-action='log']"));
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('pre.log')?.textContent.includes('WAITING')"))
        << text_of(window, "#instance-detail-area");
    ASSERT_TRUE(click(window, "[data-action='stop']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#instance-detail-area .log-end')", 60s))
        << text_of(window, "#instance-detail-area");
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"launch\"]')", 60s));
    ASSERT_TRUE(click(window, "[data-action='log']"));
    EXPECT_TRUE(page_wait(
        window,
        "document.querySelector('pre.log')?.textContent.includes('Vantlock started game at')"))
        << text_of(window, "#instance-detail-area");

    // The offline script's notice names the instance and the script's folder,
    // not the script's file (the instance's id) nor the machine's path.
    ASSERT_TRUE(click(window, "[data-action='offline-script']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('.notice')?.textContent.includes('的离线启动脚本')"))
        << text_of(window, "#notices");
    EXPECT_EQ(text_of(window, "#notices").find("inst."), std::string::npos)
        << text_of(window, "#notices");
    EXPECT_EQ(text_of(window, "#notices").find(data.string()), std::string::npos)
        << text_of(window, "#notices");

    // A bad memory value is refused with the sentence as it came; a good one is saved.
    ASSERT_TRUE(click(window, "[data-page='settings']"));
    ASSERT_TRUE(type_into(window, "[name='memory_mb']", "100"));
    ASSERT_TRUE(click(window, "#settings-form [type='submit']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#settings-form .status.failed')"));
    // The host checks the settings itself, in its own words; the legacy door gives the core's.
    EXPECT_EQ(text_of(window, "#settings-form .status"),
              desktop() ? engine::kMemoryInvalid : state::kMemoryInvalid);
    ASSERT_TRUE(type_into(window, "[name='memory_mb']", "2048"));
    ASSERT_TRUE(click(window, "#settings-form [type='submit']"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#settings-form .status')?.textContent === '设置已保存'"));

    // The capture of the page shows the player's name to an independent
    // reader. The desktop host's own capture: the legacy window takes none.
    if (desktop()) {
      auto until = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(capture) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(fs::exists(capture));
      EXPECT_EQ(fs::status(capture).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }

    // With the game stopped the core is idle: closing quits without a question.
    // The window goes with its loop, in either shell, which can cut off the
    // page's answer to the click.
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
  });
  window::set_capture_wait({});
  EXPECT_EQ(status, 0);

  if (desktop()) {
    std::string read = test_support::read_capture(capture);
    EXPECT_NE(read.find("Ferrum"), std::string::npos) << read;
  }
  auto state = test_support::read_file(data / "state.json");
  EXPECT_NE(state.find("\"memory_mb\": 2048"), std::string::npos);
}

TEST_P(WholeApp, TheOfflineScriptIsThisSystemsFormAndItsNoticeOpensItsFolder) {
  test_support::seed_launchable_instance(data, "--username ${auth_player_name}");
  // What the desktop would open goes to a recording opener.
  const fs::path opened = home / "opened.log";
  const fs::path opener = home / "opener";
  test_support::write_file(opener, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + opened.string() + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  ::setenv("KESTROVE_TEST_OPENER", opener.c_str(), 1);
  const fs::path folder = data / "launch-scripts";
  auto opened_times = [&] {
    const std::string log = fs::exists(opened) ? test_support::read_file(opened) : "";
    std::size_t count = 0;
    for (auto at = log.find(folder.string() + "|"); at != std::string::npos;
         at = log.find(folder.string() + "|", at + 1))
      ++count;
    return count;
  };

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'"));
    ASSERT_TRUE(click(window, "[data-manage='inst']"));
    ASSERT_TRUE(click(window, "[data-action='offline-script']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('.notice [data-action=open-scripts-folder]')"))
        << text_of(window, "#notices");
    const std::string notice = text_of(window, ".notice");
    EXPECT_NE(notice.find("「Fake」的离线启动脚本"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("inst.sh"), std::string::npos) << notice;
    EXPECT_NE(notice.find("launch-scripts"), std::string::npos) << notice;
    EXPECT_EQ(notice.find(data.string()), std::string::npos) << notice;
    // The script shows its folder; the notice's control shows it again.
    for (int i = 0; i < 500 && opened_times() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(opened_times(), 1u);
    ASSERT_TRUE(click(window, ".notice [data-action=open-scripts-folder]"));
    for (int i = 0; i < 500 && opened_times() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(opened_times(), 2u);
    // The host ends with the driver.
  });
  ::unsetenv("KESTROVE_TEST_OPENER");
  EXPECT_EQ(status, 0);
  // A shell script with its run bit, which this system starts as it stands.
  const fs::path script = folder / "inst.sh";
  ASSERT_TRUE(fs::exists(script));
  EXPECT_FALSE(fs::exists(folder / "inst.command"));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(test_support::read_file(script).starts_with("#!/bin/sh\n"));
}

TEST_P(WholeApp, ANewInstanceInstallsFromTheGameServiceWithItsProgress) {
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 60, .libraries = 4, .client_jar_bytes = 16384});
  test_support::serve_release(fake, release);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s))
        << text_of(window, "#notices");
    ASSERT_TRUE(click(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('select[name=version] option[value=\"1.20.1\"]')"));
    // The picker filters as one types.
    // The version list is read once for the session, until the core's state changes.
    const std::string versions_kept =
        "(await import('/assets/store.js')).store.cache.has('versions')";
    EXPECT_EQ(page_eval(window, "return " + versions_kept + ";").value_or(false), true);
    ASSERT_TRUE(type_into(window, "[name='version-filter']", "no such version"));
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('select[name=version]').options.length === 0"));
    ASSERT_TRUE(type_into(window, "[name='version-filter']", "1.20"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('select[name=version]').value === '1.20.1'"));
    ASSERT_TRUE(type_into(window, "#new-instance [name='name']", "Main"));
    ASSERT_TRUE(click(window, "[data-action='install']"));
    // The job's rows arrive with counts, so its bar is determinate.
    EXPECT_TRUE(page_wait(
        window, "[...document.querySelectorAll('.task progress')].some(p => p.max > 1)", 90s));
    ASSERT_TRUE(page_wait(
        window, "[...document.querySelectorAll('.row .name')].some(n => n.textContent === 'Main')",
        120s));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('.task[data-done=\"true\"][data-failed=\"false\"]')"));
    EXPECT_EQ(page_eval(window, "return " + versions_kept + ";").value_or(true), false);
    // The list shows before the snapshot's internet check ends; a close while
    // that read still runs is a close of a busy core, which asks first.
    EXPECT_TRUE(page_eval(window, "await (await import('/assets/api.js')).snapshot(); return true;")
                    .has_value());
    ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(test_support::read_file(data / "state.json").find("\"name\": \"Main\""),
            std::string::npos);
}

TEST_P(WholeApp, AnEndedInstallsCardHasACloseControlAndNoNoticeOutlivesIt) {
  test_support::serve_online(fake);
  // Only the version list: the install fails at its version file.
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 2, .libraries = 1, .client_jar_bytes = 1024});
  test_support::serve_everywhere(fake, release.files.front().url, release.files.front().body, true);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('select[name=version] option[value=\"1.20.1\"]')"));
    ASSERT_TRUE(type_into(window, "#new-instance [name='name']", "Broken"));
    ASSERT_TRUE(click(window, "[data-action='install']"));
    const std::string failed = "document.querySelector('.task[data-failed=\"true\"]')";
    ASSERT_TRUE(page_wait(window, failed, 90s)) << text_of(window, "#tasks");
    // The card says why and stays; its count and its cancel are gone.
    EXPECT_FALSE(text_of(window, ".task[data-failed='true'] .status.failed").empty());
    EXPECT_EQ(page_eval(window, "return " + failed +
                                    ".querySelector('.count, [data-action=cancel-task]') === null;")
                  .value_or(false),
              true);
    EXPECT_TRUE(page_wait(window, "!document.querySelector('.notice[data-job]')"))
        << text_of(window, "#notices");
    ASSERT_TRUE(click(window, ".task[data-failed='true'] [data-action='close-task']"));
    EXPECT_TRUE(page_wait(window, "!" + failed));
  });
  EXPECT_EQ(status, 0);
}

TEST_P(WholeApp, AnInstallsCardShowsItsBytesSpeedAndTimeLeftUntilItEnds) {
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 8, .libraries = 2, .client_jar_bytes = 12 * 1024 * 1024});
  test_support::serve_release(fake, release);
  // The client jar comes slowly, so the install stands on one large file
  // for a few seconds, as on a player's line.
  const auto client =
      std::find_if(release.files.begin(), release.files.end(),
                   [](const auto& file) { return file.url.ends_with("client.jar"); });
  ASSERT_NE(client, release.files.end());
  test_support::FakeRoute slow;
  slow.body = client->body;
  slow.bytes_per_second = 1024 * 1024;
  test_support::serve_everywhere(fake, client->url, slow);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click(window, "[data-action='new-instance']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('select[name=version] option[value=\"1.20.1\"]')"));
    ASSERT_TRUE(
        page_eval(window,
                  "const s = document.querySelector('#new-instance select[name=version]');"
                  " s.value = '1.20.1'; s.dispatchEvent(new Event('change', {bubbles: true}));"
                  " return true;"));
    ASSERT_TRUE(type_into(window, "#new-instance [name='name']", "Slow"));
    ASSERT_TRUE(click(window, "[data-action='install']"));
    // Bytes of the whole, the pace and what is left, while the jar comes.
    const std::string line = "document.querySelector('.task[data-done=\"false\"] .bytes')";
    ASSERT_TRUE(page_wait(window, line + "?.textContent.includes('剩余')", 60s))
        << text_of(window, "#tasks");
    const std::string shown = text_of(window, ".task .bytes");
    EXPECT_TRUE(std::regex_search(shown, std::regex(R"(^[0-9.]+ (KB|MB) / 1[23]\.[0-9] MB · )")))
        << shown;
    EXPECT_NE(shown.find("/秒 · 剩余 "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" 秒"), std::string::npos) << shown;
    // Once the job ended, its card shows neither.
    ASSERT_TRUE(page_wait(window, "!document.querySelector('.task[data-done=\"false\"]')", 90s))
        << text_of(window, "#tasks");
    EXPECT_EQ(page_eval(window, "return document.querySelector('.task .bytes') === null;")
                  .value_or(false),
              true)
        << text_of(window, "#tasks");
  });
  EXPECT_EQ(status, 0);
}

TEST_P(WholeApp, ADroppedModpackBecomesAnInstanceWithItsBytesOnTheTaskCard) {
  test_support::serve_online(fake);
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 8, .libraries = 2, .client_jar_bytes = 4096});
  test_support::serve_release(fake, release);
  test_support::serve_fabric(fake, release);
  // The pack's one mod comes slowly from the pack host, so its card is seen while it runs.
  const std::string mod = test_support::noise(3 * 1024 * 1024, 7);
  const std::string mod_path = "/data/sky/versions/1/sky.jar";
  fake.route("cdn.modrinth.com", mod_path, {.body = mod, .bytes_per_second = 512 * 1024});
  json::object manifest{
      {"formatVersion", 1},
      {"game", "minecraft"},
      {"name", "Sky Pack"},
      {"dependencies", json::object{{"minecraft", release.version}, {"fabric-loader", "0.16.9"}}},
      {"files",
       json::array{json::object{{"path", "mods/sky.jar"},
                                {"hashes", json::object{{"sha1", test_support::sha1_hex(mod)},
                                                        {"sha512", test_support::sha512_hex(mod)}}},
                                {"downloads", json::array{"https://cdn.modrinth.com" + mod_path}},
                                {"fileSize", mod.size()}}}}};
  const fs::path pack = home / "Sky Pack.mrpack";
  test_support::write_zip(pack, {{"modrinth.index.json", json::compact(manifest)},
                                 {"overrides/config/sky.txt", "clouds=on\n"}});
  const std::string running = ".task[data-done='false']";
  const std::string names =
      "[...document.querySelectorAll('.row .name')].map((n) => n.textContent)";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    // Dropped on the window as the window delivers it.
    const std::string drop = json::compact(json::object{
        {"event", "window-file-drop"},
        {"payload", json::object{{"paths", json::array{pack.string()}},
                                 {"position", json::object{{"x", 300}, {"y", 200}}}}}});
    ASSERT_TRUE(page_eval(
        window, "window.__quonReceive('core:event', " + json::quoted(drop) + "); return 1;"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#drop-items [data-drop-kind=mrpack]')"))
        << text_of(window, "#drop-dialog");
    EXPECT_EQ(text_of(window, "#drop-items [data-drop-kind=mrpack] .name"), "Sky Pack");
    ASSERT_TRUE(click(window, "[data-action='drop-install-pack']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')"))
        << text_of(window, "#drop-dialog");
    // While the pack's file comes, its card shows the bytes done of a whole
    // that counts the file with the game's own, and they grow within the file.
    const std::string on_pack_files = "[...document.querySelectorAll(\"" + running +
                                      " .steps li[data-status=running]\")]"
                                      ".some((li) => li.textContent === " +
                                      json::quoted(content::packs::kStepPackFiles) + ")";
    const std::string sizes =
        "/^([0-9.]+) (KB|MB) \\/ ([0-9.]+) MB/.exec(document.querySelector(\"" + running +
        " .bytes\")?.textContent ?? '')";
    const std::string done_mb =
        "((m) => m ? Number(m[1]) / (m[2] === 'KB' ? 1024 : 1) : -1)(" + sizes + ")";
    ASSERT_TRUE(page_wait(window, on_pack_files + " && (" + sizes + "?.[3] ?? 0) >= 3", 90s))
        << text_of(window, "#tasks");
    auto first = page_eval(window, "return " + done_mb + ";");
    ASSERT_TRUE(first && json::as_number(*first));
    EXPECT_TRUE(page_wait(window, on_pack_files + " && " + done_mb + " > " +
                                      std::to_string(*json::as_number(*first))))
        << text_of(window, "#tasks");
    // Its bar follows the bytes, not the one file's count.
    EXPECT_EQ(page_eval(window, "const bar = document.querySelector(\"" + running +
                                    " progress\"); return bar.max > 1 && bar.value > 0;")
                  .value_or(json::value(false)),
              json::value(true));
    // Kept beside the test's build for a reader to look at.
    fs::create_directories(fs::current_path() / "page-captures");
    EXPECT_TRUE(test_support::save_capture(
        window, fs::current_path() / "page-captures/dropped-pack-card.png"));
    EXPECT_FALSE(page_eval(window, "return " + names + ".includes('Sky Pack');")
                     .value_or(json::value(true))
                     .as_bool());
    // Once it ended the instance is in the list and the card says it went well.
    ASSERT_TRUE(page_wait(window, names + ".includes('Sky Pack')", 90s))
        << text_of(window, "#tasks");
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('.task[data-done=\"true\"][data-failed=\"false\"]')"))
        << text_of(window, "#tasks");
  });
  EXPECT_EQ(status, 0);
  const std::string state = test_support::read_file(data / "state.json");
  EXPECT_NE(state.find("\"name\": \"Sky Pack\""), std::string::npos) << state;
  std::size_t placed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data / "instances"))
    if (entry.path().filename() == "sky.jar" && test_support::read_file(entry.path()) == mod)
      ++placed;
  EXPECT_EQ(placed, 1u);
}

TEST_P(WholeApp, DeletingAnInstanceAsksForItsNameAndSendsTheFolderItShowed) {
  const std::string id = "3f0c2a9e-5b7d-4c1e-9a2f-6d8b0e4c1a37";
  const fs::path folder = data / "instances" / id;
  test_support::write_file(folder / "saves/World/level.dat", "level");
  {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = id,
                       .name = "Old World",
                       .version = "1.20.1",
                       .loader = "vanilla",
                       .game_dir = folder.string(),
                       .managed = true}};
    }));
  }

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click(window, "[data-action='delete']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#delete-instance')"));
    // The dialog names the instance and its folder, and waits for the name.
    EXPECT_NE(text_of(window, "#delete-instance").find("Old World"), std::string::npos);
    EXPECT_EQ(text_of(window, "#delete-instance code.path"), folder.string());
    const std::string can_delete =
        "!document.querySelector('[data-action=confirm-delete]').disabled";
    EXPECT_EQ(page_eval(window, "return " + can_delete + ";").value_or(true), false);
    ASSERT_TRUE(type_into(window, "[name='confirm-name']", "Old"));
    EXPECT_EQ(page_eval(window, "return " + can_delete + ";").value_or(true), false);
    ASSERT_TRUE(type_into(window, "[name='confirm-name']", "Old World"));
    ASSERT_TRUE(page_wait(window, can_delete));
    ASSERT_TRUE(click(window, "[data-action='confirm-delete']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#delete-instance')", 60s))
        << text_of(window, "#delete-instance .status");
    EXPECT_TRUE(page_wait(window, "!document.querySelector('[data-manage]')"));
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(folder));
}

INSTANTIATE_TEST_SUITE_P(Shells, WholeApp, test_support::kBothShells, test_support::shell_name);

// The page API's commands: each is sent as send("name", ...) in api.js.
std::set<std::string> page_api_commands() {
  std::set<std::string> names;
  const std::regex call(R"re(\bsend\(\s*"([^"$]+)")re");
  std::string text(pages::page_file("assets/api.js"));
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

TEST(PageCommands, OnlyThePageApiTalksToTheBridge) {
  int scripts = 0;
  for (const auto& file : pages::page_set()) {
    if (!file.path.ends_with(".js")) continue;
    ++scripts;
    if (file.path == "assets/shell.js" || file.path == "assets/api.js") continue;
    std::string text(file.bytes);
    EXPECT_EQ(text.find("invoke("), std::string::npos) << file.path;
    EXPECT_EQ(text.find("__KESTROVE_SHELL__"), std::string::npos) << file.path;
    EXPECT_EQ(text.find("shell.js"), std::string::npos) << file.path;
  }
  EXPECT_GT(scripts, 8);
}

// The legacy window's door reads a command's arguments by their camelCase
// names only (the desktop's reads either), so a page that sends a snake_case
// key works in one window and is refused in the other.
TEST(PageCommands, ThePagesSendEveryArgumentByItsCamelCaseName) {
  const std::regex call(R"re(\bsend\(\s*"[^"]+"\s*,([^;]*)\);)re");
  const std::regex snake_key(R"re([{,]\s*([a-z][a-z0-9]*_[a-z0-9_]+)\s*:)re");
  std::string text(pages::page_file("assets/api.js"));
  int calls = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    ++calls;
    const std::string arguments = (*it)[1].str();
    for (std::sregex_iterator key(arguments.begin(), arguments.end(), snake_key); key != end; ++key)
      ADD_FAILURE() << (*key)[1].str() << " in " << (*it)[0].str();
  }
  EXPECT_GT(calls, 40);
}

// Rows of the core's tables that no player presses for: the protocol's own
// rows, the bridge's event stream and health probe, the host's controls, and
// the list the snapshot already carries.
bool player_facing(std::string_view name) {
  static const std::set<std::string_view> kNotForPlayers = {
      "backend",          "game_bridge_events",         "game_bridge_health",
      "touch_bar_update", "repair_macos_dock_branding", "instance_list"};
  return !name.starts_with("__") && !kNotForPlayers.contains(name);
}

// Player commands that still wait for their control on a page; each leaves
// this list when a page sends it.
const std::set<std::string> kNotYetOffered = {};

TEST(PageCommands, EveryPlayerFacingCommandOfTheCoreIsSentBySomePage) {
  const std::set<std::string> sent = page_api_commands();
  std::set<std::string> without_control;
  for (auto table : {rpc::host_control_commands(), rpc::account_and_appearance_commands(),
                     rpc::game_and_instance_commands(), rpc::content_and_world_commands(),
                     rpc::service_and_assistant_commands()})
    for (const rpc::CommandRow& row : table)
      if (player_facing(row.name) && !sent.contains(std::string(row.name)))
        without_control.insert(std::string(row.name));
  EXPECT_EQ(without_control, kNotYetOffered);
}

TEST(PageCommands, EveryCommandThePagesSendIsKnown) {
  std::set<std::string> names = page_api_commands();
  ASSERT_GT(names.size(), 40u) << names.size();
  EXPECT_TRUE(names.contains("versions") && names.contains("versions_cached"));
  // Answered by the host itself, never sent on.
  std::erase_if(names, [](const std::string& name) {
    return name.starts_with("plugin:") || name == "touch_bar_update" ||
           name == "__host_dialog_state";
  });
  // The legacy window's matcher takes every one of them too.
  for (const std::string& name : names) EXPECT_TRUE(legacy::door::recognise(name).known) << name;
  // Commands that reach out find loopback fakes only.
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::serve_online(fake);
  test_support::TestEndpoints endpoints{fake};
  test_support::CoreSession core{KESTROVE_CORE_EXE};
  // Pages open the sign-in page in the browser; here nothing opens.
  core.start({{"KESTROVE_TEST_OPENER", "/bin/true"}});
  for (const std::string& name : names) {
    json::value answer = core.ask(name, json::object{{"id", "none"}});
    auto error = json::text_member(answer, "error");
    EXPECT_FALSE(error && error->starts_with(rpc::kUnknownCommandPrefix)) << name;
  }
}

}  // namespace

}  // namespace window
