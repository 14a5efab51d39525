// The 原理图 page as a player uses it: a real window with our pages and the
// real test-build core behind it, schematic files chosen in the host's own
// file panel, their thumbnails and the 3-D view drawn by WebGL.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/window/page_service.h"
#include "tests/support/block_assets.h"
#include "tests/support/host_run.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/png_fixtures.h"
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

// Builds the typed pair the peer's JSON form uses for each NBT value: tag("short", 4) becomes
// {"type": "short", "value": 4}. A compound takes an object of further tags as its value, so calls
// nest.
json::value tag(std::string_view type, json::value value) {
  return json::object{{"type", type}, {"value", std::move(value)}};
}

// Writes a gzip NBT document, given in the peer's JSON form, with the peer.
bool write_nbt(const fs::path& out, const json::value& root, const fs::path& scratch) {
  // The peer is handed paths, not text, so the document goes to disk first. The scratch path must
  // differ from the output path; it is free for reuse once the call returns.
  test_support::write_file(scratch, json::compact(root));
  return test_support::nbt_peer({"write", scratch.string(), out.string(), "gz"}).has_value();
}

// A Sponge schematic (version 2): a 4×4×4 cube of four layers of blocks the
// test client jar has models and textures for.
json::value tower() {
  // The position in this list is both the palette number and the height of the layer, so stone (0)
  // lies at the bottom and grass (3) on top.
  const std::vector<std::string> layers = {"minecraft:stone", "minecraft:oak_log",
                                           "minecraft:magma_block", "minecraft:grass_block"};
  json::object palette;
  for (std::size_t i = 0; i < layers.size(); ++i)
    palette[layers[i]] = tag("int", static_cast<int>(i));
  // Sponge data runs through x, then z, then y, so the first 16 cells are layer 0, the next 16
  // layer 1, 64 in all. Ids are stored as varints, and these stay below 128, so one byte holds
  // each.
  json::array cells;
  for (int y = 0; y < 4; ++y)
    for (int i = 0; i < 16; ++i) cells.emplace_back(y);
  // The sizes must multiply to the number of cells, 4 × 4 × 4 = 64, and PaletteMax must match the
  // four palette entries. None of them is air, which is why the page is later expected to count 64
  // blocks.
  return json::object{{"type", "compound"},
                      {"name", "Schematic"},
                      {"value", json::object{{"Version", tag("int", 2)},
                                             {"DataVersion", tag("int", 3465)},
                                             {"Width", tag("short", 4)},
                                             {"Height", tag("short", 4)},
                                             {"Length", tag("short", 4)},
                                             {"PaletteMax", tag("int", 4)},
                                             {"Palette", tag("compound", palette)},
                                             {"BlockData", tag("byteArray", cells)}}}};
}

// An MCEdit schematic: a 3×2×3 slab of stone under planks.
json::value hut() {
  // The two arrays run in step, one block id and one data value for each cell: 2 layers of 9 give
  // 18 entries in both.
  json::array blocks, data;
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) {
      // This older format has no palette; it stores numeric block ids, here 1 for stone in the
      // lower layer and 5 for planks in the upper.
      blocks.emplace_back(y == 0 ? 1 : 5);
      data.emplace_back(0);
    }
  return json::object{{"type", "compound"},
                      {"name", "Schematic"},
                      {"value", json::object{{"Width", tag("short", 3)},
                                             {"Height", tag("short", 2)},
                                             {"Length", tag("short", 3)},
                                             {"Materials", tag("string", "Alpha")},
                                             {"Blocks", tag("byteArray", blocks)},
                                             {"Data", tag("byteArray", data)}}}};
}

// A Sponge schematic of 128×32×128 stone: beyond the thumbnail's light limit.
json::value wide() {
  // Starts from the tower so that the palette and the version tags stay valid; only the size and
  // the cells are replaced.
  json::value root = tower();
  // This must be a reference into root: the assignments below edit the document that is returned,
  // not a copy.
  json::object& value = root.as_object()["value"].as_object();
  value["Width"] = tag("short", 128);
  value["Height"] = tag("short", 32);
  value["Length"] = tag("short", 128);
  // 128 × 32 × 128 gives 524288 cells, all of palette number 0, which tower() assigns to stone.
  // The count has to follow the three sizes set above.
  value["BlockData"] = tag("byteArray", json::array(128 * 32 * 128, 0));
  return root;
}

// Gives each test the same start: one instance whose schematics folder holds only wide.schem, and
// two more files in a separate folder ready to be picked. The row counts in the tests build on
// that single file, so another one added here would shift them all.
class SchematicPage : public ::testing::Test {
 protected:
  // Desktop unless a test of both shells says otherwise.
  test_support::PageShell shell = test_support::PageShell::desktop;
  // Everything is on disk before a window opens. The state handle is local, so it is released when
  // SetUp returns, before run() starts the pages over the same data directory. A fatal failure
  // here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(game);
    auto made = state::AppState::create(data);
    ASSERT_TRUE(made) << made.error();
    // Replaces the whole instance list, so the page has exactly one instance to work with and its
    // game directory is the one the tests inspect on disk.
    ASSERT_TRUE((*made)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = "inst",
                       .name = "Main",
                       .version = "1.20.1",
                       .loader = "原版",
                       .game_dir = game.string(),
                       .managed = true}};
      db.settings.launcher_behavior = "unchanged";
    }));
    // The instance's client jar, where the exact view finds its block models and textures.
    const fs::path version = data / "cache" / "versions" / "1.20.1";
    // The folder, both file names and the id inside repeat the version of the instance above;
    // change them together, or the jar no longer belongs to that instance.
    test_support::write_file(version / "1.20.1.json", R"({"id":"1.20.1","libraries":[]})");
    test_support::write_client_jar(version / "1.20.1.jar");
    fs::create_directories(picked);
    ASSERT_TRUE(write_nbt(picked / "tower.schem", tower(), home / "tower.json"));
    ASSERT_TRUE(write_nbt(picked / "hut.schematic", hut(), home / "hut.json"));
    fs::create_directories(game / "schematics");
    ASSERT_TRUE(write_nbt(game / "schematics" / "wide.schem", wide(), home / "wide.json"));
  }
  // Passes on the host's exit status. An ASSERT inside drive returns from that lambda only, so the
  // test goes on to its own check of the status after a failure in the page steps.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(shell, data, drive);
  }

  // Must stay declared before the paths below: members are initialised in order of declaration,
  // and each path is built from this directory.
  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path game = home / "game";
  fs::path picked = home / "picked";
};

// Returns JavaScript source, not a result: an expression that is null when nothing matches. It can
// therefore serve alone as a wait for an element to appear, or be extended with a property.
// Quoting turns the selector into a string literal, so the single quotes in attribute selectors
// need no escaping.
std::string shown(const std::string& selector) {
  return "document.querySelector(" + json::quoted(selector) + ")";
}

// The page's main path, in the desktop host and in the legacy window.
class SchematicPageInBothShells : public SchematicPage,
                                  public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  // Overrides the desktop default after the base is built and before SetUp runs, so run() sees the
  // shell of this parameter.
  SchematicPageInBothShells() { shell = GetParam(); }
};

// One long session in which each step relies on the one before: the list goes from 1 row to 3
// after the import and to 2 after the deletion, and the canvas measured for the first picture is
// sampled again for the precise one.
TEST_P(SchematicPageInBothShells, TwoFilesComeInThroughThePanelAndOneIsDeleted) {
  // Kept under the working directory rather than in home, so the pictures outlast the temporary
  // directory.
  const fs::path captures = fs::current_path() / "page-captures";
  fs::create_directories(captures);
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='schematics']"));
    // Limits show only where a file meets them, never all at once.
    ASSERT_TRUE(page_wait(window, "document.querySelectorAll('[data-schematic]').length === 1"))
        << page_text(window, "#schematic-library");
    EXPECT_EQ(page_text(window, "#schematic-library").find("文件和预览的限制"), std::string::npos)
        << page_text(window, "#schematic-library");
    EXPECT_EQ(page_text(window, "#schematic-library").find("个面"), std::string::npos);
    ASSERT_TRUE(click_on(window, "[data-action='schematic-import']"));
    // Both paths go into a single answer, so the page handles one import of two files and its
    // status line reports 2.
    ASSERT_TRUE(answer_file_panel(std::vector<std::string>{(picked / "tower.schem").string(),
                                                           (picked / "hut.schematic").string()}));
    ASSERT_TRUE(page_wait(
        window, shown("#schematic-library .status") + ".textContent === '已导入 2 个原理图'"))
        << page_text(window, "#schematic-library");
    ASSERT_TRUE(page_wait(window, "document.querySelectorAll('[data-schematic]').length === 3"));
    // Looks at the folder itself, so a row that appeared without a copied file would not pass.
    EXPECT_TRUE(fs::is_regular_file(game / "schematics" / "tower.schem"));
    EXPECT_TRUE(fs::is_regular_file(game / "schematics" / "hut.schematic"));
    EXPECT_EQ(page_text(window, "[data-schematic='hut.schematic'] .name"), "hut.schematic");

    // Each row gets its picture, asked for one after the other.
    EXPECT_TRUE(page_wait(window,
                          "document.querySelectorAll('img[data-thumbnail]').length === 2 && "
                          "[...document.querySelectorAll('img[data-thumbnail]')]"
                          ".every((i) => i.complete && i.naturalWidth === 128)",
                          60s))
        << page_text(window, "#schematic-library");
    // A file beyond the thumbnail's light limit says so in its row instead.
    EXPECT_TRUE(
        page_wait(window, shown("[data-schematic='wide.schem'] [data-thumb-reason]") +
                              ".textContent === '超出缩略图轻量限制，可在详细查看中按需读取。'"))
        << page_text(window, "[data-schematic='wide.schem']");
    EXPECT_TRUE(test_support::save_capture(window, captures / "schematics-list.png"));

    // The 3-D view draws the tower; its centre shows a block, not the ground.
    ASSERT_TRUE(click_on(window, "[data-view-schematic='tower.schem']"));
    // A missing counter turns into NaN, and NaN > 0 is false, so the wait simply goes on until the
    // first drawing. The facts are awaited too because they are read straight afterwards.
    ASSERT_TRUE(page_wait(window,
                          "Number(" + shown("#schematic-canvas") + ".dataset.drawn) > 0 && " +
                              shown("[data-schematic-facts]") + ".textContent !== ''",
                          60s))
        << page_text(window, "#schematic-viewer");
    EXPECT_EQ(page_text(window, "[data-schematic-facts]"), "4 × 4 × 4 格 · 64 个方块");
    EXPECT_NE(page_text(window, "[data-schematic-warning]"), "");
    // Scrolling comes before measuring: getBoundingClientRect gives positions relative to the
    // viewport, and a later scroll would make them stale.
    ASSERT_TRUE(page_eval(window, shown("#schematic-canvas") + ".scrollIntoView(); return true;"));
    // Yields centre x, centre y, corner x, corner y, the corner taken 4 pixels inside the canvas.
    // A box at (100, 50) of 640 × 400 gives [420, 250, 104, 54].
    const std::string centre_script = R"(
      const canvas = document.querySelector('#schematic-canvas');
      const box = canvas.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2),
              Math.round(box.left + 4), Math.round(box.top + 4)];)";
    auto place = page_eval(window, centre_script);
    ASSERT_TRUE(place && place->is_array()) << (place ? json::compact(*place) : place.error());
    const auto number = [&](std::size_t i) {
      return static_cast<std::uint32_t>(place->as_array()[i].to_number<double>());
    };
    // Captures the page, keeps the picture under the given name and returns the colours at the
    // centre and the corner as text. A failed capture returns two empty strings, which are equal,
    // so the caller's inequality check fails as well. EXPECT is used because an ASSERT cannot
    // return from a lambda that has a result.
    const auto pixels = [&](const std::string& name) {
      auto png = test_support::capture_page(window);
      EXPECT_TRUE(png) << (png ? "" : png.error());
      if (!png) return std::pair<std::string, std::string>();
      test_support::write_file(captures / name, *png);
      const test_support::DecodedPng picture = test_support::decode_rgba(*png);
      const auto at = [&](std::uint32_t x, std::uint32_t y) {
        if (x >= picture.width || y >= picture.height) return std::string("outside");
        // Rows follow one another with four bytes to a pixel: in a picture 1280 wide, (420, 250)
        // starts at (250 × 1280 + 420) × 4 = 1281680. Widening y first keeps the product out of
        // 32-bit arithmetic.
        const std::size_t i = (std::size_t{y} * picture.width + x) * 4;
        // Exactly fits "#", six hex digits and the closing null; the alpha byte is left out.
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", picture.rgba[i], picture.rgba[i + 1],
                      picture.rgba[i + 2]);
        return std::string(text);
      };
      return std::pair{at(number(0), number(1)), at(number(2), number(3))};
    };
    auto [centre, corner] = pixels("schematic-view.png");
    EXPECT_NE(centre, corner) << "the centre of the canvas shows only the ground";

    // A drag turns the model and the wheel moves the camera: each draws again.
    const std::string drawn = "Number(" + shown("#schematic-canvas") + ".dataset.drawn)";
    // The count before any input is the baseline for both waits below.
    auto before = page_eval(window, "return " + drawn + ";");
    ASSERT_TRUE(before && before->is_number());
    // The three events share one pointer id, so they read as a single drag, from the centre to 60
    // right and 40 down.
    ASSERT_TRUE(page_eval(window, R"(
      const canvas = document.querySelector('#schematic-canvas');
      const box = canvas.getBoundingClientRect();
      const at = (type, dx, dy) => canvas.dispatchEvent(new PointerEvent(type, {bubbles: true,
        pointerId: 1, clientX: box.left + box.width / 2 + dx, clientY: box.top + box.height / 2 + dy}));
      at('pointerdown', 0, 0);
      at('pointermove', 60, 40);
      at('pointerup', 60, 40);
      return true;)"));
    const std::string after_drag = drawn + " > " + json::compact(*before);
    EXPECT_TRUE(page_wait(window, after_drag));
    ASSERT_TRUE(page_eval(window, "const n = " + drawn + "; " + shown("#schematic-canvas") +
                                      ".dispatchEvent(new WheelEvent('wheel', {deltaY: 400, "
                                      "bubbles: true, cancelable: true})); return n;"));
    // Addition binds tighter than the comparison: with a baseline of 3 this reads drawn > 4, so it
    // needs one drawing more than the wait after the drag did.
    EXPECT_TRUE(page_wait(window, drawn + " > " + json::compact(*before) + " + 1"));
    EXPECT_TRUE(test_support::save_capture(window, captures / "schematic-turned.png"));

    // 精确 asks for the textured model.
    ASSERT_TRUE(click_on(window, "[data-action='schematic-precise']"));
    // The mode flag alone is not enough; the canvas must also report the vertex format with
    // texture coordinates before the picture is taken.
    EXPECT_TRUE(page_wait(window,
                          shown("#schematic-viewer") + ".dataset.precise === 'true' && " +
                              shown("#schematic-canvas") + ".dataset.format === 'xyz-uv-rgba24'",
                          90s))
        << page_text(window, "#schematic-viewer");
    // Samples the positions measured for the first picture, so nothing between the two captures
    // may move the canvas.
    auto [exact_centre, exact_corner] = pixels("schematic-precise.png");
    EXPECT_NE(exact_centre, exact_corner);

    // 删除 asks first, then the file is gone from the folder and the list.
    ASSERT_TRUE(click_on(window, "[data-delete-schematic='hut.schematic']"));
    ASSERT_TRUE(click_on(window, "[data-action='confirm-schematic-delete']"));
    ASSERT_TRUE(page_wait(window, "document.querySelectorAll('[data-schematic]').length === 2"))
        << page_text(window, "#schematic-library");
    EXPECT_EQ(page_text(window, "#schematic-library .status"), "已删除 hut.schematic");
    EXPECT_FALSE(fs::exists(game / "schematics" / "hut.schematic"));
    // The picked original must survive: import copies the file, and deletion touches only the
    // instance's copy.
    EXPECT_TRUE(fs::exists(picked / "hut.schematic"));
  });
  EXPECT_EQ(status, 0);
}

// The 3-D view opens over the list where the player is looking, and closing
// it leaves the list where it was, the file's 3D 查看 focused again.
TEST_F(SchematicPage, TheThreeDViewOpensWhereThePlayerLooksAndClosingKeepsTheListsPlace) {
  // Writes tower-10 to tower-23, fourteen files, before the window opens; with wide.schem that
  // makes the 15 rows awaited below. The scratch file is reused for each.
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(write_nbt(game / "schematics" / ("tower-" + std::to_string(10 + i) + ".schem"),
                          tower(), home / "tower.json"));
  const fs::path captures = fs::current_path() / "page-captures";
  fs::create_directories(captures);
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='schematics']"));
    ASSERT_TRUE(page_wait(window, "document.querySelectorAll('[data-schematic]').length === 15"));
    const std::string last = shown("[data-view-schematic='tower-23.schem']");
    // The existence test comes first, since reading disabled on null would throw. The button must
    // also be enabled, because a click on a disabled one does nothing.
    ASSERT_TRUE(page_wait(window, last + " && !" + last + ".disabled", 60s));
    // The player scrolls down to the list's end and opens the last file.
    auto top = page_eval(window,
                         "const main = document.getElementById('page');"
                         " main.scrollTop = main.scrollHeight; " +
                             last + ".focus(); return main.scrollTop;");
    ASSERT_TRUE(top && top->is_number());
    // Without a real scroll distance the later comparisons would hold trivially, at 0 before and
    // after.
    ASSERT_GT(top->to_number<double>(), 100) << "the list fits the window";
    // A scripted click neither scrolls nor moves the focus, so the position just read and the
    // focused button are still as the previous script left them.
    ASSERT_TRUE(page_eval(window, last + ".click(); return true;"));
    EXPECT_TRUE(
        page_wait(window, "Number(" + shown("#schematic-canvas") + ".dataset.drawn) > 0", 60s))
        << page_text(window, "#schematic-viewer");
    // The dialog must be open and all four edges of the canvas inside the window; a canvas only
    // partly in sight gives false.
    const std::string in_view = R"(
      const box = document.querySelector('#schematic-canvas').getBoundingClientRect();
      return document.querySelector('#schematic-viewer').open && box.top >= 0 &&
             box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth;)";
    EXPECT_EQ(page_eval(window, in_view), json::value(true));
    // Exact equality with the position read before opening: the list under the dialog must not
    // have moved at all.
    EXPECT_EQ(page_eval(window, "return document.getElementById('page').scrollTop;"), *top);
    EXPECT_TRUE(test_support::save_capture(window, captures / "schematic-view-dialog.png"));
    ASSERT_TRUE(click_on(window, "[data-action='schematic-view-close']"));
    EXPECT_TRUE(page_wait(window, "!" + shown("#schematic-viewer") + ".open"));
    EXPECT_EQ(page_eval(window, "return document.getElementById('page').scrollTop;"), *top);
    EXPECT_EQ(page_eval(window, "return document.activeElement === " + last + ";"),
              json::value(true));
  });
  EXPECT_EQ(status, 0);
}

// Launches a game through the real core, then follows the page from blocked to available again. It
// uses no fixture because it needs an instance that can be launched, which the seeding helper sets
// up.
TEST(SchematicPageWhileTheGameRuns, ImportAndDeleteWaitAndSayWhy) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::seed_launchable_instance(data, "--gameDir ${game_directory}");
  {
    // The inner scope releases this state handle before the window and its core open the same data
    // directory.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    auto instance = (*state)->instance("inst");
    ASSERT_TRUE(instance) << instance.error();
    // The folder is taken from the seeded instance rather than assumed. The content is plain text,
    // not NBT; the test needs just a row with a delete button.
    test_support::write_file(fs::path(instance->game_dir) / "schematics" / "kept.schem", "kept");
  }
  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
        ASSERT_TRUE(click_on(window, "[data-action='launch']"));
        // The stop button is the sign that the game is running; opening the schematic page earlier
        // could show it still unblocked.
        ASSERT_TRUE(page_wait(window, shown("[data-action='stop']"), 60s));
        ASSERT_TRUE(click_on(window, "[data-page='schematics']"));
        ASSERT_TRUE(page_wait(window, shown("[data-delete-schematic='kept.schem']")));
        // Both buttons are tested in one expression, so they have to be disabled at the same
        // moment.
        EXPECT_TRUE(page_wait(window, shown("[data-action='schematic-import']") + ".disabled && " +
                                          shown("[data-delete-schematic='kept.schem']") +
                                          ".disabled"));
        EXPECT_TRUE(page_wait(window, "!" + shown("[data-schematic-running]") + ".hidden"));
        EXPECT_EQ(page_text(window, "[data-schematic-running]"),
                  "游戏正在运行：请先保存并退出游戏，再导入或删除原理图。");
        // The game is stopped from the instances page, and the launch button coming back there
        // shows that it has ended.
        ASSERT_TRUE(click_on(window, "[data-page='instances']"));
        ASSERT_TRUE(click_on(window, "[data-action='stop']"));
        ASSERT_TRUE(page_wait(window, shown("[data-action='launch']"), 60s));
        // Once the game has ended the page offers both again.
        ASSERT_TRUE(click_on(window, "[data-page='schematics']"));
        // The row may be absent for a moment; the optional access then gives undefined, which is
        // not false, so the wait continues until the button exists and is enabled.
        EXPECT_TRUE(page_wait(
            window, "!" + shown("[data-action='schematic-import']") + ".disabled && " +
                        shown("[data-delete-schematic='kept.schem']") + "?.disabled === false"));
      });
  EXPECT_EQ(status, 0);
}

// Runs the parameterised test once for each shell in the list, with the shell's name in the test
// name. The TEST_F and TEST cases are not affected.
INSTANTIATE_TEST_SUITE_P(Shells, SchematicPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace

}  // namespace window
