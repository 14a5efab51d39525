// The 模组, 外观 and 存档 pages as a player uses them: a real window with our
// pages and the real test-build core behind it, the catalogue a loopback
// fake, files chosen in the host's own file panels.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/content/folders/instance_content.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/page_service.h"
#include "platform/spawn.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/host_run.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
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
using test_support::answer_file_panel;
using test_support::click_on;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

// Runs a Debian tool to its end; its exit status, -1 when it could not run.
int run_tool(const std::string& program, std::vector<std::string> arguments) {
  auto started = platform::spawn({.program = program, .arguments = std::move(arguments)});
  if (!started) return -1;
  auto ended = platform::reap(started->pid);
  // WIFEXITED is false when a signal ended the tool, and there is no exit status to read then.
  // That case becomes -1, like a failed spawn; a real exit status lies in 0 to 255, so the two
  // can't be confused.
  if (!ended || !WIFEXITED(*ended)) return -1;
  return WEXITSTATUS(*ended);
}

// The capture of the page saved beside the test's files, with its size from
// the PNG header.
struct Capture {
  fs::path path;
  std::uint32_t width = 0, height = 0;
};

// Gives nothing when the page can't be captured or the data is shorter than 24 bytes. Those 24
// hold the 8-byte PNG signature, the first chunk's length and type (4 bytes each), then width and
// height. The check comes before the write, so a short capture leaves no file and the reads below
// stay in range.
std::optional<Capture> capture_to(platform::web::Window& window, const fs::path& path) {
  auto png = test_support::capture_page(window);
  if (!png || png->size() < 24) return std::nullopt;
  test_support::write_file(path, *png);
  // PNG stores numbers with the highest byte first. Each char passes through uint8_t before it is
  // widened, since a signed char of 0x80 or more would otherwise spread its sign over the upper
  // bits. The bytes 00 00 04 00 give 4 << 8 = 1024.
  auto big_endian = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t((*png)[at])) << 24 |
           std::uint32_t(std::uint8_t((*png)[at + 1])) << 16 |
           std::uint32_t(std::uint8_t((*png)[at + 2])) << 8 | std::uint8_t((*png)[at + 3]);
  };
  return Capture{path, big_endian(16), big_endian(20)};
}

// What tesseract reads in the capture, without the spaces it puts between
// Chinese characters.
std::string ocr(const Capture& capture, const std::string& languages) {
  std::string text = test_support::read_capture(capture.path, languages);
  // Only the space character goes; line breaks stay. Callers must therefore look for words run
  // together, as "Titleapp" for "Title app", and can't match text that spans two lines.
  std::erase_if(text, [](char c) { return c == ' '; });
  return text;
}

// The colour at (x, y) of a PNG, as "#rrggbb", decoded with libpng.
std::string png_pixel(const std::string& png, std::uint32_t x, std::uint32_t y) {
  const test_support::DecodedPng picture = test_support::decode_rgba(png);
  // A point outside the picture gives a text that can't equal any "#rrggbb", so the caller's
  // comparison fails with a readable message instead of reading past the pixels.
  if (x >= picture.width || y >= picture.height) return "bad png";
  // Rows lie one after another with four bytes to a pixel: in a picture 64 wide, (2, 1) starts at
  // (1 * 64 + 2) * 4 = 264. Widening y first keeps the product out of 32-bit arithmetic. The
  // fourth byte, alpha, is left out of the text.
  const std::size_t at = (std::size_t{y} * picture.width + x) * 4;
  // Room for '#', six hex digits and the terminating zero.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", picture.rgba[at], picture.rgba[at + 1],
                picture.rgba[at + 2]);
  return text;
}

// The ground the page tests share: a temporary home with the launcher's data and one instance's
// game folder, plus a fake catalogue. SetUp seeds the database through an AppState of its own; a
// test then adds its files and accounts, calls run to drive the pages, and afterwards looks at the
// disk for what really happened.
class ContentPages : public ::testing::Test {
 protected:
  // Desktop unless a test of both shells says otherwise.
  test_support::PageShell shell = test_support::PageShell::desktop;
  void SetUp() override {
    fs::create_directories(game);
    auto made = state::AppState::create(data);
    ASSERT_TRUE(made) << made.error();
    state = *made;
    // The one instance the tests work on. Its game_dir is the folder under home, so what the pages
    // do to mods, saves, resource packs and screenshots can be checked there directly.
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = "inst",
                       .name = "Main",
                       .version = "1.20.1",
                       .loader = "fabric",
                       .game_dir = game.string(),
                       .managed = true}};
      db.settings.launcher_behavior = "unchanged";
    }));
    // The version's JSON agrees with the instance above: the folder, the file and the id all say
    // 1.20.1, and the library it lists is the Fabric loader, as the instance's loader field has
    // it.
    test_support::write_file(
        data / "cache/versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
  }
  // Lets go of the fixture's AppState before the window's core opens the same data folder, so
  // state is null from here on and seeding through it must come before this call. An ASSERT that
  // fails inside drive leaves only that lambda; the checks a test makes after run are still
  // carried out.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    state.reset();
    return test_support::run_pages_in(shell, data, drive);
  }
  // Publishes a project with one version and one jar, all named after the id: "lib" becomes
  // version lib-v1 with the file lib.jar. The catalogue's title is "Title lib" while the manifest
  // inside the jar says "Mod lib", so a test can tell which of the two a page is showing. needs
  // lists the projects this version depends on.
  void add_mod(const std::string& id, json::array needs = {}) {
    std::string manifest =
        json::compact(json::object{{"id", id}, {"name", "Mod " + id}, {"version", "1.0." + id}});
    catalogue.add(
        {.id = id,
         .slug = id,
         .title = "Title " + id,
         .versions = {
             {.id = id + "-v1",
              .files = {{.filename = id + ".jar",
                         .content = test_support::zip_bytes({{"fabric.mod.json", manifest}})}},
              .dependencies = std::move(needs)}}});
  }

  // Members are built in the order written, and data and game are made from home, so home has to
  // stay first. Destruction runs the other way: the catalogue and the state are gone before the
  // folder they were used with.
  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path game = home / "game";
  std::shared_ptr<state::AppState> state;
  test_support::FakeCatalogue catalogue;  // also answers the reachability probes
};

// Each of these runs in the desktop host and in the legacy window.
class ContentPagesInBothShells : public ContentPages,
                                 public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  // The base class has already set shell to desktop when this body runs; the parameter replaces it
  // before SetUp and run.
  ContentPagesInBothShells() { shell = GetParam(); }
};

TEST_P(ContentPagesInBothShells, AModWithItsDependencyInstallsFromTheCatalogueAndOneIsSwitchedOff) {
  add_mod("fabric-api");
  add_mod("lib");
  add_mod("app", {test_support::requires_project("lib")});
  // The search finds app alone. Nothing in the test asks for lib by name, so lib.jar can arrive
  // only because app's version requires it.
  catalogue.set_hits(json::array{json::object{{"project_id", "app"},
                                              {"slug", "app"},
                                              {"title", "Title app"},
                                              {"description", "Needs lib"}}});

  int status = run([&](platform::web::Window& window) {
    // Nothing is clicked until the page marks itself ready, since its controls may not be there
    // before. The minute allows for the window and the core behind it to start.
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    ASSERT_TRUE(set_value(window, "[name='catalog-query']", "app"));
    ASSERT_TRUE(click_on(window, "#catalog-search [type='submit']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-install=\"app\"]')", 60s))
        << page_text(window, "#catalog-search");
    EXPECT_EQ(page_text(window, "#catalog-results .name"), "Title app");
    ASSERT_TRUE(click_on(window, "[data-install='app']"));
    // The install is a job: its report shows in the task panel, its files in the list.
    ASSERT_TRUE(page_wait(window, "document.querySelector('.task[data-done=\"true\"]')", 90s));
    // Done and failed are separate marks on the card. The wait above ends as soon as a job is
    // over, so success has to be asked for on its own.
    EXPECT_TRUE(page_wait(window, "document.querySelector('.task[data-failed=\"false\"]')"))
        << page_text(window, "#tasks");
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('[data-content=\"app.jar\"]') &&"
                          " document.querySelector('[data-content=\"lib.jar\"]')",
                          30s))
        << page_text(window, "#content-area");
    // "Mod lib" is the name in the jar's own fabric.mod.json; the catalogue would have said "Title
    // lib". The list is thus reading the installed file.
    EXPECT_EQ(page_text(window, "[data-content='lib.jar'] .name"), "Mod lib");

    ASSERT_TRUE(click_on(window, "[data-toggle='lib.jar']"));
    // Switching a mod off renames its file, and the list's key follows the name. The row is
    // therefore looked for as lib.jar.disabled, and lib.jar should no longer be on disk at the
    // end.
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('[data-content=\"lib.jar.disabled\"][data-enabled=false]')"))
        << page_text(window, "#content-area");
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('[data-content=\"app.jar\"][data-enabled=true]')"));

    auto capture = capture_to(window, home / "mods.png");
    ASSERT_TRUE(capture);
    // The same texts as a player sees them, read from the picture instead of the DOM: the
    // catalogue's title and the names from both jars. The spaces are missing because ocr takes
    // them out.
    std::string read = ocr(*capture, "eng");
    for (const char* shown : {"Titleapp", "Modapp", "Modlib"})
      EXPECT_NE(read.find(shown), std::string::npos) << shown << " in " << read;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(game / "mods/app.jar"));
  EXPECT_TRUE(fs::exists(game / "mods/lib.jar.disabled"));
  EXPECT_FALSE(fs::exists(game / "mods/lib.jar"));
}

TEST_P(ContentPagesInBothShells, ASkinImportedFromAFileIsAppliedAndABuiltInThemeRecoloursThePage) {
  // Needs the fixture's state, which run lets go of, so the account is added before the window
  // opens.
  test_support::add_accounts(*state, {test_support::offline_account("offline-ferrum", "Ferrum")});
  // The skin agent offline play loads, as its verified download leaves it.
  test_support::place_agent(data);
  // The file's name matters: without its extension it becomes the name the library shows, "Steel".
  const fs::path skin = home / "Steel.png";
  test_support::write_file(skin, test_support::rgba_png(64, 64));

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(click_on(window, "[data-action='skin-import']"));
    // The import opens the host's own file panel, which scripts in the page can't reach, so it is
    // answered from outside with the full path.
    ASSERT_TRUE(answer_file_panel(skin.string()));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#skin-library [data-skin] .name')"))
        << page_text(window, "#skin-library-area");
    EXPECT_EQ(page_text(window, "#skin-library [data-skin] .name"), "Steel");
    // An image that hasn't loaded reports a naturalWidth of 0. Waiting for 64, the width of the
    // file made above, shows that the picture itself arrived and not just its row.
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('#skin-library img.skin')?.naturalWidth === 64"));
    ASSERT_TRUE(set_value(window, "[data-apply-to]", "offline-ferrum"));
    ASSERT_TRUE(click_on(window, "[data-apply]"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('[data-used-by]')?.textContent === '使用中：Ferrum'"))
        << page_text(window, "#skin-library-area");

    // 深海's background is #121d2e.
    ASSERT_TRUE(set_value(window, "[name='theme']", "deep"));
    ASSERT_TRUE(click_on(window, "[data-action='theme-apply']"));
    // The browser reports computed colours in decimal: 0x12 is 18, 0x1d is 29 and 0x2e is 46.
    ASSERT_TRUE(
        page_wait(window, "getComputedStyle(document.body).backgroundColor === 'rgb(18, 29, 46)'"))
        << page_text(window, "#themes-area");

    // Taken only after the new background is in force. The computed style says what the page
    // should look like; the pixel below says what was painted. Should the capture be narrower or
    // lower than 40 pixels, the unsigned subtraction wraps to a huge number and png_pixel answers
    // "bad png".
    auto capture = capture_to(window, home / "appearance.png");
    ASSERT_TRUE(capture);
    // The page's background below its content, near the window's corner.
    EXPECT_EQ(png_pixel(test_support::read_file(capture->path), capture->width - 40,
                        capture->height - 40),
              "#121d2e");
    EXPECT_NE(ocr(*capture, "chi_sim").find("皮肤"), std::string::npos);
  });
  EXPECT_EQ(status, 0);
  // The choice outlives the window.
  EXPECT_NE(test_support::read_file(data / "themes/library.json").find("deep"), std::string::npos);
}

TEST_P(ContentPagesInBothShells, AWorldImportedFromAZipIsExportedAsAZip) {
  const fs::path save = home / "made/World";
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  test_support::ZipEntries entries;
  // Each file goes in under a top folder named World, so region/r.0.0.mca becomes
  // World/region/r.0.0.mca. Folders get no entries of their own; the paths of their files imply
  // them.
  for (const auto& entry : fs::recursive_directory_iterator(save))
    if (entry.is_regular_file())
      entries.emplace_back("World/" + fs::relative(entry.path(), save).string(),
                           test_support::read_file(entry.path()));
  const fs::path archive = home / "World.zip";
  test_support::write_zip(archive, entries);
  const fs::path out = home / "out";
  fs::create_directories(out);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='worlds']"));
    ASSERT_TRUE(click_on(window, "[data-action='world-import-zip']"));
    ASSERT_TRUE(answer_file_panel(archive.string()));
    // An option appears once the archive has been looked through and a world found in it; the
    // import can't be started sensibly before that.
    ASSERT_TRUE(page_wait(window, "document.querySelector('[name=\"world-candidate\"] option')"))
        << page_text(window, "#world-import");
    ASSERT_TRUE(click_on(window, "[data-action='world-import-start']"));
    // The report names the world's new folder, which the export form takes.
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('[name=\"world-name\"]').value.startsWith('imported-')",
        90s))
        << page_text(window, "#tasks");
    // The new folder's name is made during the import and only its "imported-" start is known
    // beforehand. The test reads the whole name from the form and uses it for every later path and
    // sentence.
    auto name = test_support::page_eval(
        window, "return document.querySelector('[name=\"world-name\"]').value;");
    ASSERT_TRUE(name && name->is_string());
    EXPECT_TRUE(fs::exists(game / "saves" / std::string(name->as_string()) / "level.dat"));
    // The import's line says it ended, not that it is still running.
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#world-import .status').textContent === '已导入为 " +
                    std::string(name->as_string()) + "'"))
        << page_text(window, "#world-import .status");

    // A name that is no world is refused before any destination is asked for.
    ASSERT_TRUE(set_value(window, "[name='world-name']", "Nope"));
    ASSERT_TRUE(click_on(window, "[data-action='world-export-start']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#world-export .status.failed')"))
        << page_text(window, "#world-export");
    // The world is chosen in the folder panel, which opens in the instance's saves.
    ASSERT_TRUE(click_on(window, "[data-action='world-export-pick']"));
    // The panel is answered with a full path, but the field must end up with the folder's name
    // alone. It also has to replace the "Nope" left from the refused try.
    ASSERT_TRUE(answer_file_panel((game / "saves" / std::string(name->as_string())).string()));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[name=\"world-name\"]').value === '" +
                                      std::string(name->as_string()) + "'"));

    ASSERT_TRUE(click_on(window, "[data-action='world-export-start']"));
    // The destination is a place chosen, and its panel says so.
    std::string accept;
    // The third argument receives the label of the panel's accept button, checked on the next
    // line.
    ASSERT_TRUE(answer_file_panel(out.string(), 30s, &accept));
    EXPECT_EQ(accept, "选择");
    // The export runs on after the panel closes, so the test watches the destination folder
    // itself. The steady clock keeps the 90 seconds right even if the system's time is changed
    // meanwhile.
    auto until = std::chrono::steady_clock::now() + 90s;
    auto zip_in_out = [&] {
      // The export writes under a hidden name and publishes the finished file.
      for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".zip" &&
            !entry.path().filename().string().starts_with('.'))
          return true;
      return false;
    };
    while (!zip_in_out() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    // The loop also ends when time runs out, so the folder is looked at once more to tell the two
    // endings apart; a failure prints both the tasks and the form.
    ASSERT_TRUE(zip_in_out()) << page_text(window, "#tasks") << page_text(window, "#world-export");
    EXPECT_TRUE(page_wait(window,
                          "[...document.querySelectorAll('.task[data-done=\"true\"] strong')]"
                          ".some(s => s.textContent.startsWith('导出完成'))"))
        << page_text(window, "#tasks");
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#world-export .status').textContent === '导出完成'"));
    auto capture = capture_to(window, home / "worlds.png");
    EXPECT_TRUE(capture);
  });
  EXPECT_EQ(status, 0);
  // An independent reader finds the save in the export.
  for (const auto& entry : fs::directory_iterator(out)) {
    const fs::path listing = home / "listing.txt";
    // With sh -c, the arguments after the script become $0 and $1. The paths are passed that way,
    // quoted, so the shell never reads them as part of the command and spaces in them do no harm.
    ASSERT_EQ(
        run_tool("sh", {"-c", "unzip -l \"$0\" > \"$1\"", entry.path().string(), listing.string()}),
        0);
    EXPECT_NE(test_support::read_file(listing).find("level.dat"), std::string::npos);
    EXPECT_NE(test_support::read_file(listing).find("region/r.0.0.mca"), std::string::npos);
  }
}

TEST_P(ContentPagesInBothShells,
       SavesAreRuledPreviewedExportedMovedDeletedAndRestoredFromTheTrash) {
  // Three saves, each with its own fate: World is exported and deleted, Rules is edited and moved,
  // and Old starts in the trash and is restored.
  ASSERT_TRUE(test_support::write_three_layout_save(game / "saves/World"));
  // A save that allows cheats, with a true/false rule and a number rule.
  ASSERT_TRUE(test_support::write_rules_save(game / "saves/Rules"));
  // A record of the launcher's trash: where its data came from, and the data.
  const std::string trashed = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";
  ASSERT_TRUE(test_support::write_three_layout_save(data / "trash" / trashed / "data"));
  // The record's original path is where a restore puts the data back. No saves/Old exists at the
  // start, so its turning up in the list and on disk can only come from the restore.
  test_support::write_file(
      data / "trash" / trashed / "info.json",
      json::compact(json::object{{"original", (game / "saves/Old").string()}}));
  // Both files hold just the letters "png". What sets them apart is the folder: one lies in the
  // instance's screenshots, the other outside the instance altogether.
  test_support::write_file(game / "screenshots/shot.png", "png");
  test_support::write_file(home / "stray.png", "png");
  const fs::path out = home / "out", elsewhere = home / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  // These pictures go under the working directory, not under home, which is the test's temporary
  // folder.
  const fs::path captures = fs::current_path() / "page-captures";
  fs::create_directories(captures);
  // Builds a script expression from a selector. Quoting it as JSON gives a double-quoted literal
  // that JavaScript accepts as well, so the single quotes inside selectors need no escaping. The
  // result is the element or null: a leading "!" asks for absence, and a property can be added at
  // the end.
  const auto shown = [](const std::string& selector) {
    return "document.querySelector(" + json::quoted(selector) + ")";
  };

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='worlds']"));
    ASSERT_TRUE(
        page_wait(window, shown("[data-world='Rules']") + " && " + shown("[data-world='World']")))
        << page_text(window, "#world-list");
    // The level's name, and cheats marked only where they are on.
    EXPECT_EQ(page_text(window, "[data-world='World'] .name"), "Three");
    EXPECT_TRUE(page_wait(window, shown("[data-world='Rules'] [data-cheats]")));
    // World doesn't allow cheats, so its row must have no control for editing rules at all.
    EXPECT_TRUE(page_wait(window, "!" + shown("[data-world='World'] [data-rules]")));

    // The export form offers the saves the list shows, by their names.
    EXPECT_TRUE(page_wait(window,
                          "[...document.querySelectorAll('select[name=world-name] option')]"
                          ".map((o) => o.value + '=' + o.textContent).sort().join('|') === "
                          "'=选择要导出的存档|Rules=Rules|World=Three · World'"))
        << page_text(window, "select[name=world-name]");

    // Two rules changed; only they are sent, and the file holds them.
    ASSERT_TRUE(click_on(window, "[data-rules='Rules']"));
    // A common rule by its name and what it does, its id small beside it;
    // another by its id alone.
    ASSERT_TRUE(page_wait(window, shown("[data-rules-of='Rules'] [data-rule-of='keepInventory']")));
    // The label's text takes in the small id beside the name; the next check reads that id by
    // itself.
    EXPECT_EQ(page_text(window, "[data-rule-of='keepInventory'] label"),
              "死亡不掉落 keepInventory");
    EXPECT_EQ(page_text(window, "[data-rule-of='keepInventory'] .rule-id"), "keepInventory");
    EXPECT_EQ(page_text(window, "[data-rule-of='keepInventory'] .rule-line"),
              "死亡后保留物品栏和经验。");
    EXPECT_EQ(page_text(window, "[data-rule-of='spawnRadius'] label"), "重生范围 spawnRadius");
    ASSERT_TRUE(set_value(window, "[data-rules-of='Rules'] [data-rule='spawnRadius']", "3"));
    // A click flips the checkbox, and the file is expected to hold true afterwards, so this rule
    // has to start out off.
    ASSERT_TRUE(click_on(window, "[data-rules-of='Rules'] [data-rule='keepInventory']"));
    ASSERT_TRUE(click_on(window, "[data-rules-of='Rules'] [data-action='world-rules-save']"));
    EXPECT_TRUE(page_wait(
        window, shown("[data-rules-of='Rules'] .status") + ".textContent === '规则已保存'"))
        << page_text(window, "[data-rules-of='Rules']");
    // The file is read while the window is still open, which works only because the page has
    // already said the rules were saved. A separate NBT reader is used, so the launcher's own
    // reading of the file isn't what confirms its writing.
    auto read = test_support::nbt_peer({"read", (game / "saves/Rules/level.dat").string()});
    ASSERT_TRUE(read);
    auto level = base::parse_tolerant(*read);
    ASSERT_TRUE(level) << *read;
    // The peer's form: every tag an object with its "value".
    const auto in = [](const json::value& tag, std::vector<std::string> keys) {
      // Goes down one key at a time, through the "value" of each tag: for Data, LevelName it takes
      // the root's value, Data in it, Data's value, LevelName in that, and returns that tag's
      // "value". A missing key or a tag of another shape turns into null and stays null, so a
      // wrong file fails the comparison instead of throwing.
      json::value at = tag;
      for (const std::string& key : keys) {
        const json::object* members = at.is_object() ? at.as_object().if_contains("value")
                                                           ? at.as_object().at("value").if_object()
                                                           : nullptr
                                                     : nullptr;
        const json::value* found = members ? members->if_contains(key) : nullptr;
        at = found ? *found : json::value();
      }
      return at.is_object() && at.as_object().if_contains("value") ? at.as_object().at("value")
                                                                   : json::value();
    };
    // Rules are stored as text, so the expected values are the strings "true" and "3", not a
    // boolean and a number. doFireTick and LevelName weren't touched on the page and must have
    // come through the save unchanged.
    EXPECT_EQ(in(*level, {"Data", "GameRules", "keepInventory"}), json::value("true"));
    EXPECT_EQ(in(*level, {"Data", "GameRules", "spawnRadius"}), json::value("3"));
    EXPECT_EQ(in(*level, {"Data", "GameRules", "doFireTick"}), json::value("true"));
    EXPECT_EQ(in(*level, {"Data", "LevelName"}), json::value("Rules"));
    EXPECT_TRUE(test_support::save_capture(window, captures / "worlds-list.png"));

    // The map opens at the spawn, pans by a drag and widens to 256.
    ASSERT_TRUE(click_on(window, "[data-export-world='World']"));
    // Attributes read through dataset are always text, hence '0' in quotes here and '-32' and
    // '256' below. The picture's width of 128 is the span before it is widened.
    ASSERT_TRUE(page_wait(window, shown("#world-map") + "?.naturalWidth === 128 && " +
                                      shown(".world-map") + ".dataset.centreX === '0'"))
        << page_text(window, "#world-export");
    EXPECT_TRUE(page_wait(window, "!" + shown(".map-box") + ".hidden"));
    // A drag made of three events with the same pointerId. The pointer goes right by 164 - 100 =
    // 64 pixels and pulls the map with it, so the centre moves the other way, to -32: two pixels
    // to a block. The height never changes, so only X should move.
    ASSERT_TRUE(test_support::page_eval(window, R"(
        const map = document.querySelector('.world-map');
        const at = (type, x) => map.dispatchEvent(new PointerEvent(type, {bubbles: true, pointerId: 1, clientX: x, clientY: 100}));
        at('pointerdown', 100); at('pointermove', 164); at('pointerup', 164);
        return true;)"));
    EXPECT_TRUE(page_wait(window, shown(".world-map") + ".dataset.centreX === '-32'"))
        << page_text(window, "#world-export");
    ASSERT_TRUE(set_value(window, "[name='map-span']", "256"));
    // The span alone could change while the old request is still being answered; complete becomes
    // true once the image has finished loading.
    EXPECT_TRUE(page_wait(window, shown(".world-map") + ".dataset.span === '256' && " +
                                      shown("#world-map") + ".complete"));

    // A box of the overworld as a ZIP, its progress in the task panel.
    ASSERT_TRUE(click_on(window, "[name='export-box']"));
    // Blocks 0 to 31 by 0 to 15 cover the chunks (0, 0) and (1, 0), both in region r.0.0, the file
    // looked for in the archive at the end. The heights -64 and 319 are the lowest and highest
    // block layers of the overworld in 1.20.1.
    for (auto [key, value] : {std::pair{"min_x", "0"},
                              {"max_x", "31"},
                              {"min_z", "0"},
                              {"max_z", "15"},
                              {"min_y", "-64"},
                              {"max_y", "319"}})
      ASSERT_TRUE(set_value(window, std::string("[name='box-") + key + "']", value));
    EXPECT_TRUE(test_support::save_capture(window, captures / "worlds-export.png"));
    ASSERT_TRUE(click_on(window, "[data-action='world-export-start']"));
    ASSERT_TRUE(answer_file_panel(out.string()));
    // Its card in the task panel ends with every step done.
    EXPECT_TRUE(page_wait(
        window,
        "[...document.querySelectorAll('.task[data-done=\"true\"]')].some(t =>"
        " t.querySelector('strong')?.textContent.startsWith('导出完成') &&"
        " t.querySelectorAll('.steps li').length === 3 &&"
        " [...t.querySelectorAll('.steps li')].every(s => s.dataset.status === 'completed'))",
        90s))
        << page_text(window, "#tasks");

    // 移动 to a folder chosen in the panel.
    ASSERT_TRUE(click_on(window, "[data-move='Rules']"));
    // The folder chosen is the new parent. The save keeps its own name below it, which is why
    // elsewhere/Rules/level.dat is checked after the window closes.
    ASSERT_TRUE(answer_file_panel(elsewhere.string()));
    EXPECT_TRUE(page_wait(window, "!" + shown("[data-world='Rules']")))
        << page_text(window, "#world-list");

    // 删除 says it is for good before anything goes.
    ASSERT_TRUE(click_on(window, "[data-delete-world='World']"));
    // The first click only opens the dialog. The save goes with the confirming click, so the
    // wording is read and captured in between.
    ASSERT_TRUE(page_wait(window, shown("#delete-world")));
    EXPECT_TRUE(test_support::save_capture(window, captures / "worlds-delete.png"));
    EXPECT_NE(page_text(window, "#delete-world").find("永久删除"), std::string::npos);
    ASSERT_TRUE(click_on(window, "[data-action='confirm-world-delete']"));
    EXPECT_TRUE(page_wait(window, "!" + shown("[data-world='World']") + " && " +
                                      shown("#world-list .status") +
                                      ".textContent === '存档已永久删除'"))
        << page_text(window, "#world-list");

    // The export form no longer offers the deleted save or its map.
    EXPECT_TRUE(page_wait(window, shown("[name='world-name']") + ".value === '' && " +
                                      shown("#world-export-choices") + ".hidden"));

    // The trash record by the folder it came from, and 恢复.
    ASSERT_TRUE(page_wait(window, shown("[data-trash='" + trashed + "']")))
        << page_text(window, "#world-trash");
    // The trashed data is a copy of the same kind of save as World, whose level is called "Three".
    // "Old" comes from the last part of the recorded path instead.
    EXPECT_EQ(page_text(window, "[data-trash='" + trashed + "'] .name"), "Old");
    ASSERT_TRUE(click_on(window, "[data-restore='" + trashed + "']"));
    EXPECT_TRUE(page_wait(window, shown("[data-world='Old']")))
        << page_text(window, "#world-trash");

    // A screenshot outside the instance's folder is refused by the page; one in it goes.
    ASSERT_TRUE(click_on(window, "[data-action='world-screenshot-delete']"));
    ASSERT_TRUE(answer_file_panel((home / "stray.png").string()));
    EXPECT_TRUE(page_wait(window, shown("#world-screenshots .status") +
                                      ".textContent === '请选择此实例 screenshots "
                                      "文件夹中的截图。'"));
    // The refusal ended the first attempt, so the panel has to be opened anew for the second.
    ASSERT_TRUE(click_on(window, "[data-action='world-screenshot-delete']"));
    ASSERT_TRUE(answer_file_panel((game / "screenshots/shot.png").string()));
    EXPECT_TRUE(page_wait(
        window, shown("#world-screenshots .status") + ".textContent === '截图已永久删除'"))
        << page_text(window, "#world-screenshots");
    // Brings the section into view for the capture. The script returns true so that ASSERT_TRUE
    // has a result to look at.
    ASSERT_TRUE(test_support::page_eval(
        window, "document.getElementById('world-screenshots').scrollIntoView(); return true;"));
    EXPECT_TRUE(test_support::save_capture(window, captures / "worlds-trash.png"));
  });
  EXPECT_EQ(status, 0);
  // The pages' claims checked on disk: a moved save is in the new place and gone from the old, a
  // deleted one is gone, and a restored one is back with its trash record removed.
  EXPECT_TRUE(fs::exists(elsewhere / "Rules/level.dat"));
  EXPECT_FALSE(fs::exists(game / "saves/Rules"));
  EXPECT_FALSE(fs::exists(game / "saves/World"));
  EXPECT_TRUE(fs::exists(game / "saves/Old/level.dat"));
  EXPECT_FALSE(fs::exists(data / "trash" / trashed));
  EXPECT_FALSE(fs::exists(game / "screenshots/shot.png"));
  // An independent reader finds the box's region in the export.
  std::size_t archives = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".zip") continue;
    ++archives;
    const fs::path listing = home / "box-listing.txt";
    ASSERT_EQ(
        run_tool("sh", {"-c", "unzip -l \"$0\" > \"$1\"", entry.path().string(), listing.string()}),
        0);
    EXPECT_NE(test_support::read_file(listing).find("region/r.0.0.mca"), std::string::npos);
  }
  // The loop would pass without checking anything if no archive were there, so the count is
  // asserted: one export, one ZIP.
  EXPECT_EQ(archives, 1u);
}

TEST_P(ContentPagesInBothShells, ARefusedImportStaysShownThroughRefreshesUntilThePlayerActsAgain) {
  const fs::path broken = home / "Broken.zip";
  // The name ends in .zip but the content is plain text, so the refusal must come from looking
  // inside the file.
  test_support::write_file(broken, "not an archive");
  const fs::path pack = home / "Pack.zip";
  test_support::write_zip(pack, {{"pack.mcmeta", R"({"pack":{"pack_format":15}})"}});

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    // The kind chosen here decides where an import lands: Pack.zip is expected in resourcepacks at
    // the end, not in mods.
    ASSERT_TRUE(set_value(window, "[name='content-kind']", "resources"));
    ASSERT_TRUE(click_on(window, "[data-action='import-content']"));
    ASSERT_TRUE(answer_file_panel(broken.string()));
    const std::string refused = "document.querySelector('#content-area .status.failed')";
    ASSERT_TRUE(page_wait(window, refused)) << page_text(window, "#content-area");
    // Compared with the core's own constant, so a change of wording there needs no change here.
    EXPECT_EQ(page_text(window, "#content-area .status"), content::folders::kNotAnArchive);
    // The list is read again (a job ended, the core's state changed): the sentence stays.
    ASSERT_TRUE(test_support::page_eval(window, "await kestroveApp.refresh(); return 1;"));
    // The sentence is read again only once the list is in the page after the refresh.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#content-list')"));
    EXPECT_EQ(page_text(window, "#content-area .status.failed"), content::folders::kNotAnArchive);

    // The next import is the player acting again: its answer replaces the refusal.
    ASSERT_TRUE(click_on(window, "[data-action='import-content']"));
    ASSERT_TRUE(answer_file_panel(pack.string()));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-content=\"Pack.zip\"]')"))
        << page_text(window, "#content-area");
    // The !! turns the element or null into a plain boolean. If the script can't be run at all,
    // value_or(true) counts as the refusal still showing, so the check fails instead of passing
    // unnoticed.
    EXPECT_FALSE(test_support::page_eval(window, "return !!" + refused + ";").value_or(true) ==
                 json::value(true));

    // A refused offline name on 账号 stays through the page's refresh as well.
    ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
    ASSERT_TRUE(set_value(window, "[name='offline-name']", "x"));
    ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#accounts-page .status.failed')"));
    // The sentence is remembered as first shown and compared after the refresh. It must not be
    // empty, since two empty texts would also be equal.
    const std::string sentence = page_text(window, "#accounts-page .status.failed");
    EXPECT_FALSE(sentence.empty());
    ASSERT_TRUE(test_support::page_eval(window, "await kestroveApp.refresh(); return 1;"));
    EXPECT_EQ(page_text(window, "#accounts-page .status.failed"), sentence);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(game / "resourcepacks/Pack.zip"));
}

// TEST_P only describes the tests; this line creates a run of each for every value in kBothShells,
// with shell_name supplying the ending of each test's name.
INSTANTIATE_TEST_SUITE_P(Shells, ContentPagesInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace

}  // namespace window
