// The player's controls for what the core does beyond the everyday pages:
// dropped files, imports, launch options, the running game's bridge, page
// backgrounds and the catalogue's extras. Each runs in a real window with
// the test-build core behind it, driven through the pages' own controls.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/launch/launch_options.h"
#include "core/instances/game_bridge_commands.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/page_service.h"
#include "tests/support/ai_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/png_files.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_fixture.h"
#include "tests/support/zip_files.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

// A data folder, the window over it and the test-build core behind it.
class WindowWithCore : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
  }
  // One instance of `loader` whose version file names that loader's library.
  void seed_instance(const std::string& id, const std::string& name, const std::string& loader,
                     const std::string& library) {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = id,
                              .name = name,
                              .version = "1.20.1",
                              .loader = loader,
                              .game_dir = (data / "instances" / id).string(),
                              .managed = true});
    }));
    fs::create_directories(data / "instances" / id);
    test_support::write_file(data / "cache/versions/1.20.1/1.20.1.json",
                             R"({"id":"1.20.1","libraries":[{"name":")" + library + R"("}]})");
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
};

// The game service's hosts answer on loopback, so the core counts as online.
class PlayerControls : public WindowWithCore {
 protected:
  test_support::HttpsFake fake{test_support::service_hosts()};
  bool online = (test_support::serve_online(fake), true);
  test_support::TestEndpoints endpoints{fake};
};

// The catalogue and the AI provider answer on loopback.
class CatalogueControls : public WindowWithCore {
 protected:
  static constexpr const char* kAiHost = "ai.vantlock.app";
  test_support::FakeCatalogue catalogue;  // also answers the reachability probes
  test_support::HttpsFake ai{{kAiHost}};
  test_support::TestEndpoints endpoints{
      std::vector<std::pair<std::string, const test_support::HttpsFake*>>{
          {"api.modrinth.com", &catalogue.https()},
          {"cdn.modrinth.com", &catalogue.https()},
          {"www.baidu.com", &catalogue.https()},
          {"www.google.com", &catalogue.https()},
          {kAiHost, &ai}}};
};

TEST_F(PlayerControls, ADroppedModJarGoesIntoTheInstanceItFits) {
  seed_instance("quilted", "Quilted", "quilt", "org.quiltmc:quilt-loader:0.26.0");
  const fs::path jar = home / "Dropped Mod.jar";
  test_support::write_zip(jar, {{"fabric.mod.json", R"({"id":"dropped"})"}});
  const fs::path chosen = home / "Chosen Mod.jar";
  test_support::write_zip(chosen, {{"fabric.mod.json", R"({"id":"chosen"})"}});
  const fs::path text = home / "notes.md";
  test_support::write_file(text, "not a mod");

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    // A JAR and a file that is neither: one dialog tells what each is.
    // A JAR, a file that is neither, and one that has gone since.
    ASSERT_TRUE(deliver(window, "window-file-drop",
                        json::object{{"paths", json::array{jar.string(), text.string(),
                                                           (home / "Gone.jar").string()}},
                                     {"position", json::object{{"x", 10}, {"y", 10}}}}));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#drop-dialog select[name=drop-target]')"))
        << page_text(window, "#drop-dialog");
    EXPECT_EQ(page_text(window, "#drop-dialog-title"), "拖入的文件");
    EXPECT_EQ(page_text(window, "#drop-items [data-drop-kind='jar'] .name"), "Dropped Mod.jar");
    EXPECT_EQ(
        page_eval(window,
                  "return [...document.querySelectorAll("
                  "'#drop-items [data-drop-kind=refused] .status.failed')]"
                  ".map((line) => line.textContent);"),
        json::value(json::array{"支持拖入 JAR 模组、MRPACK、完整整合包 ZIP，以及整合包链接文件。",
                                "找不到这个文件，它可能已被移动、改名或删除。"}));
    EXPECT_EQ(page_text(window, "#drop-items").find("权限"), std::string::npos);
    EXPECT_EQ(page_eval(window, "return document.querySelector('[name=drop-target]').value;")
                  .value_or(json::value()),
              "quilted");
    ASSERT_TRUE(click_on(window, "[data-action='drop-install-jars']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')", 60s))
        << page_text(window, "#drop-dialog");
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('.notice')?.textContent.includes('Quilted')"))
        << page_text(window, "#notices");

    // The 模组 page's one control for mods takes the same path.
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-content=\"Dropped Mod.jar\"]')"))
        << page_text(window, "#content-area");
    // One control adds mods: no second import that looks the same.
    EXPECT_EQ(page_eval(window,
                        "return document.querySelectorAll('#content-area "
                        "[data-action=import-content]').length;"),
              json::value(0));
    EXPECT_EQ(page_text(window, "[data-action='choose-drop']"), "添加模组或整合包…");
    ASSERT_TRUE(click_on(window, "[data-action='choose-drop']"));
    ASSERT_TRUE(test_support::answer_file_panel(chosen.string()));
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('#drop-dialog [data-action=drop-install-jars]:not([disabled])')"))
        << page_text(window, "#drop-dialog");
    // Titled by how the file came.
    EXPECT_EQ(page_text(window, "#drop-dialog-title"), "选择的文件");
    ASSERT_TRUE(click_on(window, "[data-action='drop-install-jars']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')", 60s));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(data / "instances/quilted/mods/Dropped Mod.jar"),
            test_support::read_file(jar));
  EXPECT_TRUE(fs::exists(data / "instances/quilted/mods/Chosen Mod.jar"));
}

// Another launcher's folder: a release and a Fabric version built on it.
void write_launcher(const fs::path& root) {
  test_support::write_file(root / "versions/1.20.1/1.20.1.json",
                           R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main",)"
                           R"("libraries":[],"javaVersion":{"majorVersion":17}})");
  test_support::write_file(root / "versions/1.20.1/1.20.1.jar", "client");
  test_support::write_file(root / "versions/fabric/fabric.json",
                           R"({"id":"fabric","inheritsFrom":"1.20.1","mainClass":"knot",)"
                           R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.16.9"}]})");
  test_support::write_file(root / "saves/World/level.dat", "level");
}

TEST_F(PlayerControls, ImportTakesAGameFolderAndOtherLaunchersInstances) {
  const fs::path folder = home / "Old Game";
  write_launcher(folder);
  const fs::path launchers = home / "launchers";
  write_launcher(launchers / ".minecraft");
  const std::string names =
      "[...document.querySelectorAll('.row .name')].map(n => n.textContent).join('|')";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-action='import']"));
    // A game folder: its versions, one added as an instance that plays there.
    ASSERT_TRUE(click_on(window, "[data-action='import-folder']"));
    ASSERT_TRUE(test_support::answer_file_panel(folder.string()));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('[name=import-version] option[value=fabric]')"))
        << page_text(window, "#import-dialog");
    EXPECT_EQ(page_text(window, "#import-folder-area").find(home.path().string()),
              std::string::npos);
    ASSERT_TRUE(set_value(window, "[name='import-version']", "fabric"));
    ASSERT_TRUE(set_value(window, "[name='import-name']", "Old Fabric"));
    ASSERT_TRUE(click_on(window, "[data-action='import-version']"));
    EXPECT_TRUE(page_wait(window, names + ".includes('Old Fabric')"))
        << page_text(window, "#import-dialog");
    // Once the instance is added the dialog has done its work.
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#import-dialog')"));

    // Other launchers: the candidates, one chosen, copied in with its job.
    ASSERT_TRUE(click_on(window, "[data-action='import']"));
    ASSERT_TRUE(click_on(window, "[data-action='scan-external-folder']"));
    ASSERT_TRUE(test_support::answer_file_panel(launchers.string()));
    ASSERT_TRUE(
        page_wait(window, "document.querySelectorAll('#external-candidates li').length === 2"))
        << page_text(window, "#import-dialog");
    ASSERT_TRUE(click_on(window, "#external-candidates li:nth-child(2) [name=external-pick]"));
    ASSERT_TRUE(
        page_wait(window, "!document.querySelector('[data-action=import-external]').disabled"));
    ASSERT_TRUE(click_on(window, "[data-action='import-external']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#import-dialog')"))
        << page_text(window, "#import-dialog");
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('.task[data-done=\"true\"][data-failed=\"false\"]')", 60s))
        << page_text(window, "#tasks");
    EXPECT_TRUE(page_wait(window, "[...document.querySelectorAll('.row .name')].length === 2", 30s))
        << page_eval(window, "return " + names + ";").value_or(json::value());
  });
  EXPECT_EQ(status, 0);
  const std::string state = test_support::read_file(data / "state.json");
  EXPECT_NE(state.find("\"name\": \"Old Fabric\""), std::string::npos) << state;
  // The copy left its source as it was.
  EXPECT_TRUE(fs::exists(launchers / ".minecraft/versions/fabric/fabric.json"));
}

TEST_F(PlayerControls, EveryLaunchOptionHasItsControl) {
  seed_instance("opts", "Options", "vanilla", "com.mojang:logging:1.0.0");
  const fs::path agent = home / "Probe Agent.jar";
  test_support::write_zip(agent, {{"META-INF/MANIFEST.MF",
                                   "Manifest-Version: 1.0\r\nPremain-Class: probe.Agent\r\n\r\n"}});

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-action='options']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#launch-options')"));
    ASSERT_TRUE(click_on(window, "[data-action='add-agent']"));
    ASSERT_TRUE(test_support::answer_file_panel(agent.string()));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#launch-options [name=agent-enabled]')"))
        << page_text(window, "#instance-detail-area");
    EXPECT_EQ(page_text(window, "#launch-options .agents .name"), "Probe Agent.jar");
    ASSERT_TRUE(set_value(window, "[name='window_mode']", "fullscreen"));
    ASSERT_TRUE(set_value(window, "[name='garbage_collector']", "g1"));
    ASSERT_TRUE(set_value(window, "[name='auto_language']", "false"));
    ASSERT_TRUE(click_on(window, "[name='auto_join']"));
    ASSERT_TRUE(set_value(window, "[name='server_address']", "play.example.org:25566"));
    ASSERT_TRUE(click_on(window, "[name='agent-enabled']"));
    ASSERT_TRUE(set_value(window, "[name='agent-args']", "trace=1"));
    // A refusal shows the core's sentence and saves nothing.
    ASSERT_TRUE(set_value(window, "[name='signature']", "ABCDEFGHIJKL"));
    ASSERT_TRUE(click_on(window, "#launch-options [type='submit']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#launch-options .status.failed')"));
    EXPECT_EQ(page_text(window, "#launch-options .status"), game::launch::kSignatureInvalid);
    ASSERT_TRUE(set_value(window, "[name='signature']", "Probe"));
    ASSERT_TRUE(click_on(window, "#launch-options [type='submit']"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#launch-options .status')?.textContent === '已保存'"))
        << page_text(window, "#launch-options .status");
  });
  EXPECT_EQ(status, 0);
  auto saved =
      game::launch::read_options(test_support::read_file(data / "instance-options/opts.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->window_mode, "fullscreen");
  EXPECT_EQ(saved->garbage_collector, "g1");
  EXPECT_EQ(saved->auto_language, false);
  EXPECT_EQ(saved->signature, "Probe");
  EXPECT_TRUE(saved->auto_join);
  EXPECT_EQ(saved->server_address, "play.example.org:25566");
  ASSERT_EQ(saved->agents.size(), 1u);
  EXPECT_EQ(saved->agents[0].name, "Probe Agent.jar");
  EXPECT_TRUE(saved->agents[0].enabled);
  EXPECT_EQ(saved->agents[0].args, "trace=1");
}

TEST_F(PlayerControls, WhileTheGameRunsItsModOpensLanAndAddsAServer) {
  test_support::seed_launchable_instance(
      data, "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory}");
  // The fake game serves the companion mod's bridge and then waits.
  test_support::write_file(data / "instances/inst/fake-game.txt", "bridge\nwait\n");

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    // Before the game runs the card offers no bridge.
    EXPECT_EQ(page_eval(window, "return !!document.querySelector('#game-bridge');").value_or(true),
              false);
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#game-bridge[data-ready=true]')", 60s))
        << page_text(window, "#game-bridge");
    EXPECT_EQ(page_text(window, "#game-bridge [data-status^='bridge-health']"),
              "已连接游戏内模组 Vantlock_game");
    ASSERT_TRUE(click_on(window, "[data-action='open-lan']"));
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#game-bridge [data-status=\"bridge-inst\"]')"
                          "?.textContent === '已对局域网开放'"))
        << page_text(window, "#game-bridge");
    // A blank address is the core's refusal, shown as it came.
    ASSERT_TRUE(set_value(window, "[name='bridge-server-address']", "   "));
    ASSERT_TRUE(click_on(window, "[data-action='add-server']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#game-bridge .status.failed')"));
    EXPECT_EQ(page_text(window, "#game-bridge [data-status='bridge-inst']"),
              instances::kServerAddressInvalid);
    ASSERT_TRUE(set_value(window, "[name='bridge-server-address']", "friend.example"));
    ASSERT_TRUE(set_value(window, "[name='bridge-server-name']", "Friend"));
    ASSERT_TRUE(click_on(window, "[data-action='add-server']"));
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#game-bridge [data-status=\"bridge-inst\"]')"
                          "?.textContent.includes('Friend')"))
        << page_text(window, "#game-bridge");
    ASSERT_TRUE(click_on(window, "[data-action='close-lan']"));
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#game-bridge [data-status=\"bridge-inst\"]')"
                          "?.textContent === '已关闭局域网'"));
    ASSERT_TRUE(click_on(window, "[data-action='stop']"));
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#game-bridge')", 60s));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(PlayerControls, ARunningGameWithoutItsBridgeFileShowsNoBridgeAndNoWordOfTheMod) {
  test_support::seed_launchable_instance(data, "--version ${version_name}");
  test_support::write_file(data / "instances/inst/fake-game.txt", "wait\n");

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-action='launch']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=stop]')", 60s));
    // The core has answered that the running game has no bridge file (or the
    // card has shown something of it).
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('#game-bridge[data-ready=false]') || "
                          "document.querySelector('#game-bridge')?.innerText.trim()",
                          60s))
        << page_text(window, "#instances-page");
    EXPECT_EQ(page_eval(window, "return document.querySelector('#game-bridge').innerText.trim();")
                  .value_or(json::value()),
              "");
    for (const char* control : {"open-lan", "close-lan", "add-server", "companion-find"})
      EXPECT_EQ(page_eval(window, std::string("return document.querySelector('#game-bridge "
                                              "[data-action=") +
                                      control + "]')?.getClientRects().length > 0;")
                    .value_or(true),
                false)
          << control;
    ASSERT_TRUE(click_on(window, "[data-action='stop']"));
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#game-bridge')", 60s));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(PlayerControls, AChosenPictureShowsBehindThePagesUnderTheThemesVeil) {
  test_support::seed_launchable_instance(data, "--version ${version_name}");
  const fs::path picture = home / "Lake.png";
  test_support::write_file(picture, test_support::make_png({.width = 2400, .height = 1600}));
  // Kept beside the test's build for a reader to look at.
  const fs::path shot = fs::current_path() / "captures/page-background.png";
  const std::string shown =
      "getComputedStyle(document.getElementById('page-background'), '::before')"
      ".backgroundImage.startsWith('url(\"data:image/jpeg;base64,')";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    EXPECT_EQ(page_eval(window, "return document.getElementById('page-background').hidden;")
                  .value_or(false),
              true);
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    // Each slider says what it does, never a number of pixels; the dark
    // theme says it is dark, a light one nothing of the kind.
    const std::vector<std::tuple<std::string, std::string, std::string>> sliders = {
        {"background-blur", "0", "不模糊"},       {"background-blur", "4", "轻微模糊"},
        {"background-blur", "16", "很模糊"},      {"background-overlay", "95", "图片很淡"},
        {"background-overlay", "85", "图片较淡"}, {"background-overlay", "80", "图片清楚"},
    };
    for (const auto& [name, value, words] : sliders) {
      ASSERT_TRUE(set_value(window, "[name='" + name + "']", value));
      const std::string kind = name == "background-blur" ? "blur" : "overlay";
      EXPECT_EQ(page_text(window, "[data-slider-words='" + kind + "']"), words) << value;
    }
    EXPECT_EQ(
        page_eval(
            window,
            "const o = (id) => document.querySelector(`select[name=theme] "
            "option[value='${id}']`).textContent.includes('深色'); return [o('deep'), o('ore')];"),
        json::value(json::array{true, false}));
    ASSERT_TRUE(set_value(window, "[name='background-overlay']", "80"));
    ASSERT_TRUE(set_value(window, "[name='background-blur']", "4"));
    ASSERT_TRUE(click_on(window, "[data-action='background-choose']"));
    ASSERT_TRUE(test_support::answer_file_panel(picture.string()));
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('[data-status=theme-background]')?.textContent === '背景已应用'",
        60s))
        << page_text(window, "#theme-background");
    EXPECT_TRUE(page_wait(window, shown));
    // Behind the other pages too, with the theme's veil and blur.
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    EXPECT_TRUE(page_wait(window, shown));
    EXPECT_EQ(page_eval(window,
                        "const s = getComputedStyle(document.getElementById('page-background'));"
                        " return [s.getPropertyValue('--bg-overlay').trim(),"
                        " s.getPropertyValue('--bg-blur').trim()].join(' ');")
                  .value_or(json::value()),
              "0.8 4px");
    ASSERT_TRUE(test_support::save_capture(window, shot));
  });
  EXPECT_EQ(status, 0);
  // The built-in theme stays; the player's copy carries the stored picture.
  // The host writes the library itself, or hands the change to a core that
  // is busy at that moment, which writes the same library in its own layout.
  const std::string library = test_support::read_file(data / "themes/library.json");
  auto parsed = base::parse(library);
  ASSERT_TRUE(parsed) << library;
  EXPECT_EQ(json::text_or_empty(*parsed, "selected"), "ore-own") << library;
  bool carried = false;
  if (const json::array* themes = json::array_member(*parsed, "themes"))
    for (const json::value& theme : *themes) {
      boost::system::error_code missing;
      const json::value* shown = theme.find_pointer("/backgrounds/instances", missing);
      if (!shown || !shown->is_object()) continue;
      const json::value* blur = shown->as_object().if_contains("blur");
      const json::value* image = shown->as_object().if_contains("image");
      carried = carried || (blur && blur->is_number() && blur->to_number<double>() == 4.0 &&
                            image && image->is_string() && image->as_string().starts_with("bg-"));
    }
  EXPECT_TRUE(carried) << library;
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(data / "themes/backgrounds"))
    if (entry.path().extension() == ".jpg") ++stored;
  EXPECT_EQ(stored, 1u);
}

// A mod JAR with its loader id and the icon it carries.
std::string mod_jar(const std::string& id) {
  return test_support::zip_bytes(
      {{"fabric.mod.json", R"({"id":")" + id + R"(","name":"Mod )" + id + R"(","icon":"i.png"})"},
       {"i.png", test_support::rgba_png(8, 8)}});
}

TEST_F(CatalogueControls, TheAiPicksInstalledMarksIconsAndTheCompanionModByName) {
  seed_instance("modded", "Modded", "fabric", "net.fabricmc:fabric-loader:0.15.11");
  test_support::write_file(data / "instances/modded/mods/example.jar", mod_jar("example"));
  for (const char* id : {"example", "sodium", "vantlock-game"})
    catalogue.add({.id = std::string("P-") + id,
                   .slug = id,
                   .title = std::string("Title ") + id,
                   .versions = {{.id = std::string(id) + "-v1",
                                 .files = {{.filename = std::string(id) + ".jar",
                                            .content = mod_jar(id)}}}}});
  test_support::AiFake provider{ai, kAiHost};
  provider.reply_content(R"({"summary":"补上性能模组","recommendations":)"
                         R"([{"project_id":"P-sodium","reason":"更流畅"}]})");
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "window-test-credential", 1);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    // The installed mod shows the icon its JAR carries.
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('[data-content=\"example.jar\"] img.icon')"
                          "?.src.startsWith('data:image/png')"))
        << page_text(window, "#content-area");
    // A search marks what the instance has.
    ASSERT_TRUE(set_value(window, "[name='catalog-query']", "title"));
    ASSERT_TRUE(click_on(window, "#catalog-search [type='submit']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-install=\"P-sodium\"]')", 60s))
        << page_text(window, "#catalog-search");
    EXPECT_EQ(page_text(window, "[data-install='P-example']"), "已安装");
    EXPECT_EQ(page_text(window, "[data-install='P-sodium']"), "安装");

    ASSERT_TRUE(click_on(window, "[data-action='recommend']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#recommendations [data-hit]')", 90s))
        << page_text(window, "#recommend-panel");
    EXPECT_EQ(page_text(window, "#recommend-panel > p.muted"), "补上性能模组");
    EXPECT_EQ(page_text(window, "#recommendations [data-hit='P-sodium'] .reason"), "更流畅");
    ASSERT_TRUE(click_on(window, "#recommendations [data-install='P-sodium']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-content=\"sodium.jar\"]')", 90s))
        << page_text(window, "#tasks");

    // The modded card finds the companion mod by its name and installs it.
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('[data-action=companion-find]:not([hidden])')"))
        << page_text(window, "#instances-page");
    ASSERT_TRUE(click_on(window, "[data-action='companion-find']"));
    ASSERT_TRUE(click_on(window, "[data-action='companion-install']"));
    EXPECT_EQ(page_text(window, "[data-action='companion-install']"), "安装 Title vantlock-game");
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#game-bridge "
                          ".status:not(.failed)[data-status^=companion-install]')?.textContent."
                          "length > 0 && !document.querySelector('#game-bridge "
                          "[data-status^=companion-install]').textContent.startsWith('正在')",
                          60s))
        << page_text(window, "#game-bridge");
  });
  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(ai.requests().size(), 1u);
  EXPECT_EQ(ai.requests()[0].authorization, "Bearer window-test-credential");
  EXPECT_TRUE(fs::exists(data / "instances/modded/mods/sodium.jar"));
  // By-name installs keep the project id's first eight characters in the name.
  EXPECT_TRUE(fs::exists(data / "instances/modded/mods/P-vantlo-vantlock-game.jar"));
}

// Every text and widget label a file panel holds, its own parts included.
void panel_labels(GtkWidget* widget, std::vector<std::string>& into) {
  if (GTK_IS_LABEL(widget)) into.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer list) {
          panel_labels(child, *static_cast<std::vector<std::string>*>(list));
        },
        &into);
}

// The drop-down list the system shows for a page's select: whether its last
// row lies within what the list shows. Null when no list is shown.
std::optional<bool> list_shows_every_row() {
  std::optional<bool> fits;
  platform::web::run_on_main([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !fits; item = item->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
      std::vector<GtkWidget*> pending{GTK_WIDGET(item->data)};
      while (!pending.empty() && !fits) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_TREE_VIEW(widget) && !gtk_widget_get_ancestor(widget, GTK_TYPE_FILE_CHOOSER)) {
          GtkTreeView* tree = GTK_TREE_VIEW(widget);
          const int rows = gtk_tree_model_iter_n_children(gtk_tree_view_get_model(tree), nullptr);
          if (rows == 0) continue;
          GtkTreePath* last = gtk_tree_path_new_from_indices(rows - 1, -1);
          GdkRectangle row{};
          gtk_tree_view_get_background_area(tree, last, nullptr, &row);
          gtk_tree_path_free(last);
          // The row's lower edge in the list's window, against that window's height.
          int x = 0, bottom = 0, in_window = 0;
          gtk_tree_view_convert_bin_window_to_widget_coords(tree, row.x, row.y + row.height, &x,
                                                            &bottom);
          GtkWidget* top = gtk_widget_get_toplevel(widget);
          gtk_widget_translate_coordinates(widget, top, x, bottom, &x, &in_window);
          GdkWindow* shown = gtk_widget_get_window(top);
          const int height = shown ? gdk_window_get_height(shown) : 0;
          fits = in_window <= height;
        } else if (GTK_IS_CONTAINER(widget)) {
          GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
          for (GList* child = children; child; child = child->next)
            pending.push_back(GTK_WIDGET(child->data));
          g_list_free(children);
        }
      }
    }
    g_list_free(windows);
  });
  return fits;
}

// What a save panel shows: the name it proposes, its cancel button and the
// toolkit's own labels; the panel is cancelled.
struct SavePanelLook {
  std::string name;
  std::string cancel;
  std::vector<std::string> labels;
};
std::optional<SavePanelLook> look_at_save_panel() {
  SavePanelLook look;
  GtkWidget* panel = test_support::wait_for_file_panel(
      std::chrono::steady_clock::now() + 30s, [&](GtkFileChooser* chooser) {
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        look.name = name ? name : "";
        g_free(name);
        GtkWidget* cancel =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        if (GTK_IS_BUTTON(cancel) && gtk_button_get_label(GTK_BUTTON(cancel)))
          look.cancel = gtk_button_get_label(GTK_BUTTON(cancel));
        panel_labels(GTK_WIDGET(chooser), look.labels);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      });
  if (!panel) return std::nullopt;
  return look;
}

// What a player met in this window, read again in 简体中文, English and
// Русский and under a dark theme: the Fabric instance's version, a mod
// dropped beside another version of itself, the appearance page's skin and
// fields, controls this system cannot serve, the catalogue's notes, the
// built-in themes' names, Latin punctuation and the file panels' language.
TEST_F(CatalogueControls, WhatAPlayerMeetsReadsInThePagesOwnWordsInEveryLanguage) {
  seed_instance("fab", "Fabric One", "fabric", "net.fabricmc:fabric-loader:0.15.11");
  const std::string fabric = "fabric-loader-0.15.11-1.20.1";
  {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking(
        [&](state::Database& db) { db.instances.front().version = fabric; }));
  }
  test_support::write_file(data / "cache/versions" / fabric / (fabric + ".json"),
                           R"({"id":")" + fabric +
                               R"(","inheritsFrom":"1.20.1",)"
                               R"("libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
  const auto lithium = [](const std::string& version) {
    return test_support::zip_bytes(
        {{"fabric.mod.json",
          R"({"id":"lithium","name":"Lithium","version":")" + version + R"("})"}});
  };
  test_support::write_file(data / "instances/fab/mods/lithium-1.1.0.jar", lithium("1.1.0"));
  const fs::path dropped = home / "lithium-1.0.0.jar";
  test_support::write_file(dropped, lithium("1.0.0"));
  catalogue.add(
      {.id = "P-sodium",
       .slug = "sodium",
       .title = "Sodium",
       .versions = {{.id = "sodium-v1",
                     .files = {{.filename = "sodium.jar", .content = mod_jar("sodium")}}}}});
  ASSERT_TRUE(test_support::write_rules_save(data / "instances/fab/saves/Rules"));
  // Offline skins reach the game through the agent, already in place.
  test_support::place_agent(data);
  const test_support::PngSpec skin_spec{.color_type = 2, .seed = 7};
  const fs::path skin = home / "skin.png";
  test_support::write_file(skin, test_support::make_png(skin_spec));
  const fs::path captures = fs::current_path() / "page-captures";
  fs::create_directories(captures);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    const auto yes = [&](const std::string& condition) {
      return page_eval(window, "return !!(" + condition + ");").value_or(json::value(false)) ==
             json::value(true);
    };
    const auto capture = [&](const std::string& name) {
      EXPECT_TRUE(test_support::save_capture(window, captures / ("plain-" + name + ".png")));
    };
    const auto drop = [&] {
      ASSERT_TRUE(deliver(window, "window-file-drop",
                          json::object{{"paths", json::array{dropped.string()}},
                                       {"position", json::object{{"x", 10}, {"y", 10}}}}));
      ASSERT_TRUE(page_wait(
          window,
          "document.querySelector('#drop-installed [data-installed-file=\"lithium-1.1.0.jar\"]')"))
          << page_text(window, "#drop-dialog");
    };
    const auto use_language = [&](const std::string& language, const std::string& settings_tab) {
      ASSERT_TRUE(test_support::save_language(window, language, settings_tab))
          << page_text(window, "#settings-form");
    };
    // The language list the system draws shows "Русский" whole, under the
    // taller Chinese rows.
    const auto language_list_whole = [&] {
      ASSERT_TRUE(page_eval(
          window, "document.querySelector('select[name=language]').focus(); return true;"));
      ASSERT_TRUE(test_support::press_key(window, GDK_KEY_space));
      std::optional<bool> whole;
      for (int i = 0; i < 100 && !whole; ++i) {
        std::this_thread::sleep_for(50ms);
        whole = list_shows_every_row();
      }
      ASSERT_TRUE(whole.has_value()) << "no list came up";
      EXPECT_TRUE(*whole);
      ASSERT_TRUE(test_support::press_key(window, GDK_KEY_Escape));
    };
    // 存档 with the save's rules open.
    const auto open_rules = [&] {
      ASSERT_TRUE(click_on(window, "[data-page='worlds']"));
      ASSERT_TRUE(click_on(window, "[data-rules='Rules']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('[data-rule-of=keepInventory]')"));
    };
    // 云存档: what only a player running their own service needs is folded away.
    const auto open_cloud = [&] {
      ASSERT_TRUE(click_on(window, "[data-page='cloud']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#cloud-device-state')?.textContent"));
      EXPECT_TRUE(
          yes("document.querySelector('details#cloud-advanced:not([open]) #cloud-device-facts') && "
              "document.querySelector('details#cloud-advanced [name=backup_url]')"));
      // Opened for the capture: what it holds reads in the player's words.
      ASSERT_TRUE(page_eval(window,
                            "document.querySelector('details#cloud-advanced').open = true;"
                            " return true;"));
    };
    // How wide three quotes and a middle dot are, in ems, as the page draws them.
    const auto quotes_width = [&] {
      auto width = page_eval(window, R"js(
        const probe = document.createElement("span");
        probe.textContent = "’“”·";
        document.getElementById("page").append(probe);
        const ems = probe.getBoundingClientRect().width / parseFloat(getComputedStyle(probe).fontSize);
        probe.remove();
        return ems;)js");
      return width && width->is_number() ? width->to_number<double>() : 0.0;
    };

    // 实例: the Fabric instance by its game and loader versions.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#instances-page .detail')"));
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#instances-page .detail header .muted')"
                          "?.textContent === '1.20.1 · Fabric 0.15.11'"))
        << page_text(window, "#instances-page");
    EXPECT_EQ(page_text(window, "#instances-page").find("fabric-loader"), std::string::npos);
    // Chinese text keeps its full-width quotes.
    EXPECT_GT(quotes_width(), 3.5);

    // A dropped mod already there in another version says so before the player confirms.
    drop();
    EXPECT_EQ(page_text(window, "#drop-installed"),
              "这个实例已装有 Lithium 1.1.0（文件 lithium-1.1.0.jar），比所选的 1.0.0 "
              "新。两个版本同时启用时游戏会拒绝启动。");
    capture("drop-zh");
    ASSERT_TRUE(click_on(window, "[data-action='drop-close']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')"));

    // 模组: no note on a catalogue that is not used; the empty picks say what fills them.
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    EXPECT_TRUE(
        page_wait(window,
                  "document.querySelector('[data-recommend-summary]')?.textContent === "
                  "'点“AI 推荐”，AI 会按这个实例的游戏版本和已装模组挑选几个合适的模组。'"));
    ASSERT_TRUE(set_value(window, "[name='catalog-query']", "sodium"));
    ASSERT_TRUE(click_on(window, "#catalog-search [type='submit']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-install=\"P-sodium\"]')", 60s))
        << page_text(window, "#catalog-search");
    EXPECT_EQ(page_text(window, "#catalog-search .status"), "");
    EXPECT_EQ(page_text(window, "#mods-page").find("CurseForge"), std::string::npos);
    capture("mods-zh");

    open_rules();
    EXPECT_EQ(page_text(window, "[data-rule-of='keepInventory'] label"),
              "死亡不掉落 keepInventory");
    EXPECT_EQ(page_text(window, "select[name=worlds-instance] option:checked"),
              "Fabric One · 1.20.1 · Fabric 0.15.11");
    capture("worlds-zh");
    open_cloud();
    capture("cloud-zh");
    // 原理图: a limit shows only where a file meets it, never as a list.
    ASSERT_TRUE(click_on(window, "[data-page='schematics']"));
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('#schematic-library #schematic-rows p, "
                          "#schematic-library [data-schematic]')"));
    EXPECT_FALSE(yes("document.querySelector('#schematic-limits')"));
    capture("schematics-zh");

    // 设置: no privacy pane to open on this system, said in the page's words.
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#permission-status [data-access=none]')"));
    EXPECT_FALSE(yes("document.querySelector('[data-action=privacy-settings]')"));
    language_list_whole();
    ASSERT_TRUE(page_eval(
        window, "document.querySelector('#system-settings').scrollIntoView(); return true;"));
    capture("settings-zh");

    // 外观: the game's default skin as a figure, the model chosen beside its
    // label, each player-name field named by what it does, the themes by name.
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#current-skin svg.skin-default')"))
        << page_text(window, "#skin-current");
    EXPECT_NE(page_text(window, "#current-skin").find("正在使用游戏的默认皮肤。"),
              std::string::npos);
    EXPECT_TRUE(yes(
        "(() => { const select = document.querySelector('#current-skin select[name=skin-model]');"
        " const label = select.closest('label'); const s = select.getBoundingClientRect();"
        " const l = [...label.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);"
        " const range = document.createRange(); range.selectNode(l); const r = "
        "range.getBoundingClientRect();"
        " const middle = (r.top + r.bottom) / 2;"
        " return l.textContent === '模型' && middle > s.top && middle < s.bottom && r.right <= "
        "s.left; })()"));
    const auto label_of = [&](const std::string& field) {
      page_wait(window, "document.querySelector(" + json::quoted(field) + ")");
      auto text = page_eval(
          window,
          "const input = document.querySelector(" + json::quoted(field) +
              "); return document.querySelector(`label[for=\"${input.id}\"]`)?.textContent ?? '';");
      return text && text->is_string() ? std::string(text->as_string()) : std::string();
    };
    EXPECT_EQ(label_of("[name=current-skin-player]"), "按玩家名换上皮肤");
    EXPECT_EQ(label_of("[name=skin-player]"), "按玩家名加入皮肤库");
    EXPECT_EQ(page_text(window, "select[name=theme] option[value=ore]"), "矿石蓝 · Vantlock");
    capture("appearance-default-zh");
    // A skin of one's own shows as its front view: each part from its place in the texture.
    ASSERT_TRUE(click_on(window, "[data-action='current-skin-import']"));
    ASSERT_TRUE(test_support::answer_file_panel(skin.string()));
    ASSERT_TRUE(
        page_wait(window,
                  "document.querySelector('#current-skin img.skin')?.naturalWidth === 64 && "
                  "document.querySelector('#current-skin img.skin').naturalHeight === 128",
                  60s))
        << page_text(window, "#skin-current");
    auto front = page_eval(window, R"js(
      const img = document.querySelector("#current-skin img.skin");
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      return [[5, 1], [6, 10], [1, 10], [13, 10], [5, 22], [9, 22]].map(([x, y]) =>
        Array.from(context.getImageData(x * 4 + 1, y * 4 + 1, 1, 1).data.slice(0, 3)));)js");
    ASSERT_TRUE(front && front->is_array()) << (front ? json::compact(*front) : front.error());
    // Hat, jacket, both sleeves and both trouser legs: the outer layer over each part.
    const std::pair<int, int> from[] = {{41, 9}, {22, 38}, {45, 38}, {53, 54}, {5, 38}, {5, 54}};
    const test_support::DecodedPng texture = test_support::expected_rgba(skin_spec);
    for (std::size_t part = 0; part < std::size(from); ++part) {
      const auto [u, v] = from[part];
      for (int channel = 0; channel < 3; ++channel) {
        const int want = texture.rgba[(static_cast<std::size_t>(v) * 64 + u) * 4 + channel];
        const int got =
            static_cast<int>(front->as_array()[part].as_array()[channel].to_number<double>());
        EXPECT_LE(std::abs(want - got), 2) << "part " << part << " channel " << channel;
      }
    }
    capture("appearance-zh");
    // The theme's file is proposed under the theme's name.
    ASSERT_TRUE(set_value(window, "select[name=theme]", "ore"));
    ASSERT_TRUE(click_on(window, "[data-action='theme-export']"));
    auto zh_panel = look_at_save_panel();
    ASSERT_TRUE(zh_panel);
    EXPECT_EQ(zh_panel->name, "矿石蓝.json");
    EXPECT_EQ(zh_panel->cancel, "取消");

    // English: the same places in English words, Latin quotes narrow.
    use_language("en", "Settings");
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#permission-status [data-access=none]')"));
    EXPECT_EQ(page_text(window, "#permission-status [data-access=none]"),
              "This system has no “Full Disk Access” permission: there is nothing to set.");
    EXPECT_LT(quotes_width(), 2.2);
    capture("settings-en");
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('select[name=theme] option[value=ore]')"));
    EXPECT_EQ(page_text(window, "select[name=theme] option[value=ore]"), "Ore Blue · Vantlock");
    EXPECT_EQ(label_of("[name=current-skin-player]"), "Wear a player’s skin by name");
    capture("appearance-en");
    ASSERT_TRUE(set_value(window, "select[name=theme]", "ore"));
    ASSERT_TRUE(click_on(window, "[data-action='theme-export']"));
    auto en_panel = look_at_save_panel();
    ASSERT_TRUE(en_panel);
    EXPECT_EQ(en_panel->name, "Ore Blue.json");
    EXPECT_EQ(en_panel->cancel, "Cancel");
    open_rules();
    EXPECT_EQ(page_text(window, "[data-rule-of='keepInventory'] label"),
              "Keep inventory keepInventory");
    capture("worlds-en");
    open_cloud();
    capture("cloud-en");
    drop();
    EXPECT_NE(page_text(window, "#drop-installed").find("This instance already has Lithium 1.1.0"),
              std::string::npos)
        << page_text(window, "#drop-installed");
    capture("drop-en");
    ASSERT_TRUE(click_on(window, "[data-action='drop-close']"));

    // Русский, and the toolkit's own words in the panel follow the page.
    use_language("ru", "Настройки");
    language_list_whole();
    EXPECT_LT(quotes_width(), 2.2);
    capture("settings-ru");
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('select[name=theme] option[value=ore]')"));
    EXPECT_EQ(page_text(window, "select[name=theme] option[value=ore]"), "Рудный синий · Vantlock");
    capture("appearance-ru");
    ASSERT_TRUE(click_on(window, "[data-action='theme-export']"));
    auto ru_panel = look_at_save_panel();
    ASSERT_TRUE(ru_panel);
    EXPECT_EQ(ru_panel->cancel, "Отмена");
    EXPECT_TRUE(std::find(ru_panel->labels.begin(), ru_panel->labels.end(), "Имя:") !=
                ru_panel->labels.end())
        << testing::PrintToString(ru_panel->labels);
    open_rules();
    capture("worlds-ru");
    open_cloud();
    capture("cloud-ru");
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#instances-page .detail')"));
    capture("instances-ru");
    drop();
    capture("drop-ru");
    ASSERT_TRUE(click_on(window, "[data-action='drop-close']"));

    // The dark theme, in 简体中文 again.
    use_language("zh-CN", "设置");
    ASSERT_TRUE(test_support::choose_dark_theme(window));
    capture("appearance-dark");
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#permission-status [data-access=none]')"));
    ASSERT_TRUE(page_eval(
        window, "document.querySelector('#system-settings').scrollIntoView(); return true;"));
    capture("settings-dark");
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-recommend-summary]')"));
    capture("mods-dark");
    open_rules();
    capture("worlds-dark");
    open_cloud();
    capture("cloud-dark");
    drop();
    capture("drop-dark");
    ASSERT_TRUE(click_on(window, "[data-action='drop-close']"));
  });
  EXPECT_EQ(status, 0);
  // Only the player's confirmation installs: the old version is still the only one.
  EXPECT_FALSE(fs::exists(data / "instances/fab/mods/lithium-1.0.0.jar"));
}

}  // namespace

}  // namespace window
