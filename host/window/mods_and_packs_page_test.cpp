// The 模组 page and dropped files as a player meets them with mods already
// in place: another version of a mod chosen beside an installed one, a mods
// folder larger than what is read, and a modpack that makes its own
// instance. A real window with the test-build core behind it; the game
// service and the pack hosts answer on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/page_service.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"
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

// Each test puts its instances, files and fake answers in place first, then drives the page inside
// run(), and may check the mods folder on disk once the window has ended. The page is reached
// through clicks, file panel answers and delivered drop events, so a test waits for the page to
// show a result before it takes the next step.
class ModsAndPacks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    test_support::serve_online(fake);
  }
  // A failed ASSERT inside drive leaves only that lambda. run() still returns its status, and the
  // checks a test makes after it still execute.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
  }
  // A Fabric instance whose version file names the loader's library.
  void seed_fabric(const std::string& id, const std::string& name) {
    // Writes the state directly, so call it before run(). Each call appends one instance, which is
    // how a test gets two.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = id,
                              .name = name,
                              .version = "1.20.1",
                              .loader = "fabric",
                              .game_dir = (data / "instances" / id).string(),
                              .managed = true});
    }));
    // The same path as game_dir above with mods added; tests drop their jars here before the
    // window starts.
    fs::create_directories(data / "instances" / id / "mods");
    // The file belongs to the game version, not to the instance: a second seed writes the same
    // bytes to the same path.
    test_support::write_file(
        data / "cache/versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
  }
  // Every jar built here carries the id walkmod, so two of them count as one mod in different
  // versions. The version goes into the JSON unescaped, so pass plain text such as 2.0.0.
  static std::string walkmod(const std::string& version) {
    return test_support::zip_bytes(
        {{"fabric.mod.json",
          R"({"id":"walkmod","name":"Walk Mod","version":")" + version + R"("})"}});
  }
  static bool deliver_drop(platform::web::Window& window, const fs::path& path) {
    // The event is encoded twice: compact() makes the JSON text, and quoted() turns that text into
    // a string literal for the script, so quotes or backslashes in a path survive.
    const std::string message = json::compact(
        json::object{{"event", "window-file-drop"},
                     {"payload", json::object{{"paths", json::array{path.string()}},
                                              {"position", json::object{{"x", 10}, {"y", 10}}}}}});
    // True means only that the script ran. What the page makes of the drop comes later, so callers
    // wait for the dialog.
    return page_eval(window, "window.__quonReceive('core:event', " + json::quoted(message) +
                                 "); return true;")
        .has_value();
  }
  // Declaration order matters here: data is built from home and endpoints from fake. Destruction
  // runs in reverse, so the temporary folder outlives everything that uses it.
  test_support::TempDir home;
  fs::path data = home / "data";
  static std::vector<std::string> hosts() {
    // The fake takes its host names when it is constructed, so the pack hosts have to be joined to
    // the service hosts before that. Static, because it runs while the fixture's members are still
    // being initialised.
    std::vector<std::string> all = test_support::service_hosts();
    for (std::string_view host : content::packs::pack_hosts()) all.emplace_back(host);
    return all;
  }
  test_support::HttpsFake fake{hosts()};
  test_support::TestEndpoints endpoints{fake};
};

// An older mod chosen beside the newer one installed: the warning says which
// is which, the install switches the installed one off (never both on), the
// other choice keeps only the installed one, and the list shows each install.
TEST_F(ModsAndPacks, AnotherVersionOfAnInstalledModNeverGoesInBesideItSwitchedOn) {
  seed_fabric("walk", "FabricWalk");
  const fs::path mods = data / "instances/walk/mods";
  test_support::write_file(mods / "walkmod-2.0.0.jar", walkmod("2.0.0"));
  const fs::path older = home / "walkmod-1.0.0.jar";
  // This jar and the next stay outside the mods folder, so the instance starts with 2.0.0 alone.
  test_support::write_file(older, walkmod("1.0.0"));
  const fs::path newest = home / "walkmod-3.0.0.jar";
  test_support::write_file(newest, walkmod("3.0.0"));
  // Gives the whole list as one string of file:enabled pairs, such as walkmod-2.0.0.jar:true.
  // Comparing all of it also catches an extra file, a missing one or a changed order.
  const std::string listed =
      "[...document.querySelectorAll('#content-list [data-content]')]"
      ".map((li) => li.dataset.content + ':' + li.dataset.enabled).join(' ')";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(page_wait(window, listed + " === 'walkmod-2.0.0.jar:true'"))
        << page_text(window, "#content-area");

    ASSERT_TRUE(deliver_drop(window, older));
    // The texts below are read only once the install button is enabled, not while the dialog is
    // still filling in.
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('#drop-dialog [data-action=drop-install-jars]:not([disabled])')"))
        << page_text(window, "#drop-dialog");
    EXPECT_EQ(page_text(window, "#drop-installed"),
              "这个实例已装有 Walk Mod 2.0.0（文件 walkmod-2.0.0.jar），比所选的 1.0.0 "
              "新。两个版本同时启用时游戏会拒绝启动。");
    EXPECT_EQ(page_text(window, "#drop-installed").find("旧的"), std::string::npos);
    // The main choice switches the other version off; the second keeps only it.
    EXPECT_EQ(page_text(window, "[data-action=drop-install-jars]"), "安装并停用已装的版本");
    EXPECT_EQ(page_text(window, "[data-action=drop-keep-installed]:not([hidden])"),
              "只保留已装的版本");
    // The callback brings the dialog up again from the mods page by itself and relies on nothing
    // opened above.
    test_support::capture_every_look(window, "mods-same-mod", [&] {
      ASSERT_TRUE(click_on(window, "[data-page='mods']"));
      ASSERT_TRUE(deliver_drop(window, older));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#drop-installed .warning')"));
    });
    // Starts again from the mods page with a new drop, so the install does not depend on what the
    // captures left open.
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(deliver_drop(window, older));
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('#drop-dialog [data-action=drop-install-jars]:not([disabled])')"));
    ASSERT_TRUE(click_on(window, "[data-action='drop-install-jars']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')", 60s))
        << page_text(window, "#drop-dialog");
    // The list behind shows both at once, the installed one switched off.
    EXPECT_TRUE(page_wait(
        window, listed + " === 'walkmod-1.0.0.jar:true walkmod-2.0.0.jar.disabled:false'"))
        << page_eval(window, "return " + listed + ";").value_or(json::value());

    // Keeping only the installed version installs nothing.
    ASSERT_TRUE(deliver_drop(window, newest));
    // Two versions are in the folder now, 1.0.0 on and 2.0.0 off. The warning has to name the
    // enabled one, so 3.0.0 is compared with 1.0.0 and called newer.
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('[data-installed-file=\"walkmod-1.0.0.jar\"]')"))
        << page_text(window, "#drop-dialog");
    EXPECT_EQ(page_text(window, "#drop-installed"),
              "这个实例已装有 Walk Mod 1.0.0（文件 walkmod-1.0.0.jar），所选的 3.0.0 "
              "更新。两个版本同时启用时游戏会拒绝启动。");
    ASSERT_TRUE(click_on(window, "[data-action='drop-keep-installed']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#drop-dialog')"));
  });
  EXPECT_EQ(status, 0);
  // The folder itself confirms what the list showed: 2.0.0 was renamed with .disabled rather than
  // deleted, and 3.0.0 was never copied in.
  EXPECT_TRUE(fs::exists(mods / "walkmod-1.0.0.jar"));
  EXPECT_TRUE(fs::exists(mods / "walkmod-2.0.0.jar.disabled"));
  EXPECT_FALSE(fs::exists(mods / "walkmod-2.0.0.jar"));
  EXPECT_FALSE(fs::exists(mods / "walkmod-3.0.0.jar"));
}

// A mods folder past the entries whose mods are read says that it holds more.
TEST_F(ModsAndPacks, AModsFolderLargerThanWhatIsReadSaysItHoldsMore) {
  seed_fabric("big", "Big");
  seed_fabric("small", "Small");
  const fs::path mods = data / "instances/big/mods";
  test_support::write_file(mods / "walkmod-2.0.0.jar", walkmod("2.0.0"));
  // With the jar this makes 1101 entries, though only one is a mod. The notice appears only when
  // the folder holds more than is read, so the count must stay above that limit.
  for (int i = 0; i < 1100; ++i)
    test_support::write_file(mods / ("note-" + std::to_string(i) + ".txt"), "");
  const std::string more = "document.querySelector('#content-area [data-content-more]')";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    // Chosen explicitly, so the test does not depend on which of the two instances the page opens
    // on.
    ASSERT_TRUE(set_value(window, "select[name=mods-instance]", "big"));
    ASSERT_TRUE(page_wait(window, more)) << page_text(window, "#content-area");
    EXPECT_EQ(page_text(window, "[data-content-more]"),
              "这个文件夹里的文件比这里列出的多：只读取了前面的一部分。打开文件夹可以看到全部。");
    test_support::capture_every_look(window, "mods-more", [&] {
      ASSERT_TRUE(click_on(window, "[data-page='mods']"));
      ASSERT_TRUE(page_wait(window, more));
    });
    // A folder within the bound says nothing of the kind.
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(set_value(window, "select[name=mods-instance]", "small"));
    // The small folder is empty, and its muted row shows that its own list has been drawn. Without
    // this wait the notice could be missing merely because the page was between two lists.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#content-list li.muted')"));
    EXPECT_TRUE(page_wait(window, "!" + more));
  });
  EXPECT_EQ(status, 0);
}

// With no instance yet the 模组 page still takes a pack; its card says the
// pack's version, its loader's and what it copies; once installed, the new
// instance is the chosen one and the page shows it.
TEST_F(ModsAndPacks, APackChosenOnTheModsPageWithNoInstanceBecomesTheChosenInstance) {
  auto release = test_support::make_release(
      {.version = "1.20.1", .assets = 4, .libraries = 2, .client_jar_bytes = 4096});
  test_support::serve_release(fake, release);
  test_support::serve_fabric(fake, release);
  // The manifest's hashes and file size are computed from these same bytes, so the download
  // matches what the pack declares.
  const std::string mod = test_support::noise(64 * 1024, 3);
  // Used both for the route and for the manifest's download address; the two must agree or the mod
  // is not found.
  const std::string mod_path = "/data/sky/versions/1/sky.jar";
  fake.route("cdn.modrinth.com", mod_path, {.body = mod});
  json::object manifest{
      {"formatVersion", 1},
      {"game", "minecraft"},
      {"name", "Sky Pack"},
      {"versionId", "2.4.0"},
      {"dependencies", json::object{{"minecraft", release.version}, {"fabric-loader", "0.16.9"}}},
      {"files",
       json::array{json::object{{"path", "mods/sky.jar"},
                                {"hashes", json::object{{"sha1", test_support::sha1_hex(mod)},
                                                        {"sha512", test_support::sha512_hex(mod)}}},
                                {"downloads", json::array{"https://cdn.modrinth.com" + mod_path}},
                                {"fileSize", mod.size()}}}}};
  const fs::path pack = home / "Sky Pack.mrpack";
  // Three files lie under the two override folders: two in config and options.txt. The card counts
  // files but names only the top entries, hence 3 files with config and options.txt.
  test_support::write_zip(pack, {{"modrinth.index.json", json::compact(manifest)},
                                 {"overrides/config/sky.txt", "clouds=on\n"},
                                 {"overrides/config/rain.txt", "rain=off\n"},
                                 {"client-overrides/options.txt", "fov:0.5\n"}});
  // A CSS selector, not a script expression: it is quoted before it goes into querySelector, and "
  // li" can be appended to reach the single facts.
  const std::string facts = "#drop-items [data-drop-kind=mrpack] [data-pack-facts]";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(click_on(window, "[data-action='choose-pack']"));
    ASSERT_TRUE(test_support::answer_file_panel(pack.string()));
    ASSERT_TRUE(page_wait(window, "document.querySelector(" + json::quoted(facts) + ")"))
        << page_text(window, "#drop-dialog");
    EXPECT_EQ(
        page_eval(window, "return [...document.querySelectorAll(" + json::quoted(facts + " li") +
                              ")].map((li) => li.textContent).join('|');")
            .value_or(json::value()),
        "整合包版本：2.4.0|加载器版本：0.16.9|还会复制 3 个文件到实例：config、options.txt");
    // Uses a drop instead of the button, so no file panel has to be answered for each look.
    test_support::capture_every_look(window, "pack-card", [&] {
      ASSERT_TRUE(click_on(window, "[data-page='mods']"));
      ASSERT_TRUE(deliver_drop(window, pack));
      ASSERT_TRUE(page_wait(window, "document.querySelector(" + json::quoted(facts) + ")"));
    });
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(click_on(window, "[data-action='choose-pack']"));
    ASSERT_TRUE(test_support::answer_file_panel(pack.string()));
    ASSERT_TRUE(click_on(window, "[data-action='drop-install-pack']"));
    // Once in, the 模组 page is on the pack's instance with its files.
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('select[name=mods-instance] option:checked')"
                          "?.textContent.startsWith('Sky Pack') &&"
                          " document.querySelector('[data-content=\"sky.jar\"]')",
                          120s))
        << page_text(window, "#tasks") << page_text(window, "#mods-page");
    // Asks the page's own store module which instance is chosen. The inner await is for the
    // import, so this runs only where await is allowed.
    const std::string chosen =
        "(await import('/assets/store.js')).instanceIn(window.kestroveApp.snapshot.instances)";
    // A failed evaluation becomes null and stops at the next check, so the later comparison cannot
    // pass against a missing value.
    const json::value first = page_eval(window, "return " + chosen + ";").value_or(json::value());
    ASSERT_TRUE(first.is_string());
    // The same pack again, beside the first: the newer instance is the chosen one.
    ASSERT_TRUE(deliver_drop(window, pack));
    ASSERT_TRUE(click_on(window, "[data-action='drop-install-pack']"));
    // Two instances must exist: installing the pack again adds one and does not replace the first.
    ASSERT_TRUE(page_wait(window, "window.kestroveApp.snapshot.instances.length === 2", 120s))
        << page_text(window, "#tasks");
    // await binds tighter than !==, so the chosen value is resolved before it is compared with the
    // first. The selector must have followed the new choice as well.
    EXPECT_TRUE(page_wait(
        window, "await " + chosen + " !== " + json::compact(first) +
                    " && document.querySelector('select[name=mods-instance]')?.value === await " +
                    chosen))
        << page_text(window, "#mods-page");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

}  // namespace window
