// How the pages read to a player in every built-in theme and language: a
// real window with our pages and the real test-build core behind it, the
// game service a loopback fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/accounts/skin_files.h"
#include "core/accounts/skin_library_commands.h"
#include "core/base/base64.h"
#include "core/net/connectivity.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "host/engine/store.h"
#include "host/window/page_service.h"
#include "pages/page_set.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_fixture.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

// Every visible text and form control of the page whose text falls under
// 4.5:1 against what is drawn behind it, by the themes' own contrast rule
// (relative luminance of sRGB channels). Backgrounds are composed from the
// element up to the first opaque one; the window's own ground is white.
constexpr std::string_view kContrastWalk = R"js(
const parse = (text) => {
  const m = /rgba?\(([^)]*)\)/.exec(text ?? "");
  if (!m) return null;
  const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const behind = (element) => {
  const layers = [];
  for (let e = element; e; e = e.parentElement) {
    const colour = parse(getComputedStyle(e).backgroundColor);
    if (colour && colour[3] > 0) layers.push(colour);
    if (colour && colour[3] >= 1) break;
  }
  return layers.reverse().reduce((under, layer) => over(layer, under), [255, 255, 255, 1]);
};
const opacity = (element) => {
  let o = 1;
  for (let e = element; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
  return o;
};
const luminance = (c) => {
  const channel = (v) => (v /= 255, v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
};
const ratio = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
// A drop-down the system draws itself keeps the system's light
// ground whatever the page's colours say.
const systemDrawn = (e) => e.matches("select:not([size]):not([multiple])") && getComputedStyle(e).webkitAppearance !== "none";
const ground = (e) => (systemDrawn(e) ? [255, 255, 255, 1] : behind(e));
const low = [];
let checked = 0;
const check = (element, ink, ground, what) => {
  const text = parse(ink);
  if (!text) return;
  const shown = over([text[0], text[1], text[2], text[3] * opacity(element)], ground);
  const r = ratio(shown, ground);
  checked += 1;
  if (r < 4.5) low.push(`${what}: ${r.toFixed(2)} (${ink} on rgb(${ground.slice(0, 3).map(Math.round)}))`);
};
const named = (e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}${e.name ? "[" + e.name + "]" : ""} "${(e.value || e.textContent || e.placeholder || "").trim().slice(0, 24)}"`;
for (const e of document.querySelectorAll("body *")) {
  if (e.getClientRects().length === 0 || getComputedStyle(e).visibility !== "visible") continue;
  if (e.closest("option, optgroup")) continue;
  const control = e.matches("button, select, textarea, input:not([type=checkbox]):not([type=radio]):not([type=range])");
  const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  if (control || text) check(e, getComputedStyle(e).color, ground(e), named(e));
  if (e.matches("input[placeholder]") && !e.value)
    check(e, getComputedStyle(e, "::placeholder").color, ground(e), named(e) + "::placeholder");
  if (e.matches("select"))
    for (const option of e.options) {
      const style = getComputedStyle(option);
      const own = parse(style.backgroundColor);
      const under = own && own[3] > 0 && !systemDrawn(e) ? over(own, behind(e)) : ground(e);
      check(e, style.color, under, `${named(e)} option "${option.textContent.slice(0, 24)}"${option.selected ? " (chosen)" : ""}`);
    }
}
return {checked, low};
)js";

// How the walks below name an element in what they find.
constexpr std::string_view kNamed = R"js(
const named = (e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}${e.getAttribute("name") ? "[" + e.getAttribute("name") + "]" : ""}${e.dataset.action ? "[" + e.dataset.action + "]" : ""}${e.dataset.page ? "[" + e.dataset.page + "]" : ""} "${(e.value || e.textContent || e.placeholder || "").trim().slice(0, 24)}"`;
)js";

// Every visible box of the page (controls, pictures, texts) that overlaps
// another one it is not part of, or that reaches past the window or the
// box that clips it sideways.
constexpr std::string_view kLayoutWalk = R"js(
const shown = (e) => e.checkVisibility({ visibilityProperty: true, opacityProperty: true, contentVisibilityAuto: true });
const cut = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
const clippers = (e) => {
  const found = [];
  for (let p = e.parentElement; p && p !== document.documentElement; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX !== "visible" || s.overflowY !== "visible") {
      const r = p.getBoundingClientRect();
      const left = r.left + p.clientLeft;
      const top = r.top + p.clientTop;
      found.push({ element: p, box: { left, top, right: left + p.clientWidth, bottom: top + p.clientHeight } });
    }
  }
  return found;
};
const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
// An open modal dialog is all a player can reach: the walk stays inside it.
const scope = document.querySelector("dialog:modal") ?? document.body;
const atoms = [];
const overflows = [];
for (const e of scope.querySelectorAll("*")) {
  if (e.closest("option, optgroup, select > *") && !e.matches("select")) continue;
  if (!shown(e)) continue;
  const solid = e.matches("button, select, textarea, input, img, progress, canvas, svg, pre");
  const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  if (!solid && !text) continue;
  if (e.parentElement?.closest("button, select, textarea, pre, svg")) continue;
  const outer = e.getBoundingClientRect();
  const clips = clippers(e);
  for (const bound of [{ element: null, box: view }, ...clips])
    if (outer.right > bound.box.right + 1 || outer.left < bound.box.left - 1) {
      overflows.push(`${named(e)} reaches past ${bound.element ? named(bound.element) : "the window"} (${Math.round(outer.left)}–${Math.round(outer.right)} of ${Math.round(bound.box.left)}–${Math.round(bound.box.right)})`);
      break;
    }
  let boxes = solid || getComputedStyle(e).display !== "inline" ? [outer] : [...e.getClientRects()];
  const seen = clips.reduce((box, clip) => cut(box, clip.box), view);
  boxes = boxes.map((b) => cut(b, seen)).filter((b) => b.right - b.left > 0.5 && b.bottom - b.top > 0.5);
  if (boxes.length) atoms.push({ e, boxes });
}
const overlaps = [];
for (let i = 0; i < atoms.length; i++)
  for (let j = i + 1; j < atoms.length; j++) {
    const [a, b] = [atoms[i], atoms[j]];
    if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
    const hit = a.boxes.some((x) => b.boxes.some((y) => { const c = cut(x, y); return c.right - c.left > 1 && c.bottom - c.top > 1; }));
    if (hit) overlaps.push(`${named(a.e)} overlaps ${named(b.e)}`);
  }
if (document.scrollingElement.scrollWidth > innerWidth + 1) overflows.push(`the page is ${document.scrollingElement.scrollWidth} wide in a window of ${innerWidth}`);
// A box that scrolls sideways holds something too wide for it: named by
// the innermost boxes that reach past its edge or hold more than they show.
for (const e of scope.querySelectorAll("*")) {
  if (e.matches("select, textarea, input") || !shown(e)) continue;
  const s = getComputedStyle(e);
  if (!["auto", "scroll"].includes(s.overflowX) || e.scrollWidth <= e.clientWidth + 1) continue;
  const edge = e.getBoundingClientRect().left + e.clientLeft + e.clientWidth;
  const wide = [...e.querySelectorAll("*")].filter((c) => c.getBoundingClientRect().right > edge + 1 || c.scrollWidth > c.clientWidth + 1);
  const past = wide.filter((c) => !wide.some((d) => d !== c && c.contains(d))).slice(0, 4).map(named);
  overflows.push(`${named(e)} scrolls sideways (${e.scrollWidth} in ${e.clientWidth}): ${past.join(", ")}`);
}
return { checked: atoms.length, problems: [...overlaps, ...overflows] };
)js";

// Sets the page up for a walk of the Tab key: every focus it lands on is
// kept with whether it shows a ring and what a screen reader names it, and
// the visible enabled controls it should reach are listed.
constexpr std::string_view kTabWalkStart = R"js(
const label = (e) => {
  const own = (e.getAttribute("aria-label") ?? "").trim();
  if (own) return own;
  const by = (e.getAttribute("aria-labelledby") ?? "").split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
  if (by) return by;
  const labels = [...(e.labels ?? [])].map((l) => l.textContent).join(" ").trim();
  if (labels) return labels;
  if (e.matches("button, a, summary")) return e.textContent.trim();
  if (e.matches("input[type=button], input[type=submit]")) return e.value.trim();
  return (e.getAttribute("title") ?? "").trim();
};
const ring = (e) => {
  const s = getComputedStyle(e);
  return (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || (s.boxShadow && s.boxShadow !== "none");
};
// The focus as it stands after a press: its ring, its name, and whether
// the walk has been there before.
const look = () => {
  const e = document.activeElement;
  if (!e || e === document.body) return { moved: false };
  const again = window.__tabWalk.seen.has(e);
  window.__tabWalk.focused.push({ name: named(e), ring: !!ring(e), label: label(e), again, state: `:focus ${e.matches(":focus")}, :focus-visible ${e.matches(":focus-visible")}, outline ${getComputedStyle(e).outlineStyle}, page focused ${document.hasFocus()}` });
  window.__tabWalk.seen.add(e);
  return { moved: true, again };
};
window.__tabWalk = { focused: [], seen: new Set(), look, at: document.body };
document.activeElement?.blur?.();
const scope = document.querySelector("dialog:modal") ?? document;
const wanted = [...scope.querySelectorAll("a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]")]
  .filter((e) => !e.disabled && e.tabIndex >= 0 && !e.closest("[inert]") && e.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true }));
window.__tabWalk.wanted = wanted;
return wanted.length;
)js";

// What the walk found once it went round: controls it never reached, and
// focuses without a ring or a name.
constexpr std::string_view kTabWalkEnd = R"js(
const walk = window.__tabWalk;
const problems = [];
for (const e of walk.wanted) if (!walk.seen.has(e)) problems.push(`${named(e)} is never reached by Tab`);
for (const f of walk.focused) {
  if (!f.ring) problems.push(`${f.name} shows no focus ring (${f.state})`);
  if (!f.label) problems.push(`${f.name} has no name a screen reader reads`);
}
return { reached: walk.seen.size, problems };
)js";

using test_support::capture_path;

// Gives each test a fresh data directory with one seeded instance, a loopback fake of the online
// services and one made release. Tests add routes or files first, then call run, since the core
// reads the directory and asks the fake while it runs. Members are built top to bottom, so each
// may use only those above it.
class PageLook : public ::testing::Test {
 protected:
  // Everything the core finds at its start is put down here. The seeded instance is what the page
  // checks rely on for a detail pane, a launch button and its own folder under instances/inst.
  // serve_online is the call OfflinePageLook leaves out, and there the page shows its offline
  // banner.
  void SetUp() override {
    fs::create_directories(data);
    test_support::seed_launchable_instance(data, "--version ${version_name}");
    test_support::serve_online(fake);
    test_support::serve_release(fake, release);
  }
  // Runs the drive function on a window with the real core behind it and returns the host's
  // status, which each test compares with 0. An ASSERT inside the lambda leaves only the lambda,
  // so lines after run still execute, and checks there must hold up when the drive stopped early.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
  }

  // Declared first because data is built from it. Members are destroyed in reverse, so the
  // directory outlives the endpoints and the fake.
  test_support::TempDir home;
  fs::path data = home / "data";
  // Static because it is called from the initializer of fake, while the fixture is still being
  // built. The list is fixed at that moment: a test that needs another host must have it added
  // here, since later route calls only say what a host answers.
  static std::vector<std::string> hosts() {
    auto all = test_support::service_hosts();
    // The player lookup, the profile and the skin textures.
    for (const char* host :
         {"api.mojang.com", "sessionserver.mojang.com", "textures.minecraft.net"})
      all.emplace_back(host);
    return all;
  }
  // Must stand above endpoints, which is constructed from it, and is destroyed after it. Tests
  // register extra routes on this same object before they call run.
  test_support::HttpsFake fake{hosts()};
  test_support::TestEndpoints endpoints{fake};
  // The version 1.20.1 given here is the one the new-instance dialog is waited on for, and the
  // language test expects it as the first choice. Change it only together with those selectors. It
  // exists before SetUp runs, where serve_release puts it on the fake.
  test_support::GameRelease release = test_support::make_release(
      {.version = "1.20.1", .assets = 4, .libraries = 1, .client_jar_bytes = 1024});
};

// Every page by its tab, and what it shows once it has read what it needs.
const std::vector<std::pair<std::string, std::string>> kPages = {
    {"instances", "#instances-page .detail"},
    {"accounts", "#accounts-page .rows"},
    {"servers", "input[name=address]"},
    // Before a check the network page shows its form alone.
    {"network", "#page input[name=skip_relay]"},
    {"settings", "#settings-form"},
    {"mods", "#content-list"},
    {"appearance", "#themes-area select"},
    {"worlds", "#world-import"},
    {"schematics", "#schematic-library #schematic-rows > *"}};

// Chooses a built-in theme on the 外观 page as a player does.
void choose_theme(platform::web::Window& window, const std::string& id,
                  const std::string& background) {
  // Goes through the page's own controls, so applying a theme is exercised too. An ASSERT in this
  // helper records the failure and returns from the helper alone; the caller carries on with
  // whatever theme is then in force.
  ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
  // The option has to exist before it can be chosen, and the list is filled in by the page, so the
  // wait comes before set_value.
  ASSERT_TRUE(page_wait(
      window, "document.querySelector(\"select[name=theme] option[value='" + id + "']\")"));
  ASSERT_TRUE(set_value(window, "select[name=theme]", id));
  ASSERT_TRUE(click_on(window, "[data-action='theme-apply']"));
  // Waits for the computed colour of the body, not for the click. The contrast walk reads computed
  // colours, so starting it earlier could measure the previous theme. The expected text must be
  // spelled as the browser reports it, as in "rgb(18, 29, 46)".
  ASSERT_TRUE(
      page_wait(window, "getComputedStyle(document.body).backgroundColor === '" + background + "'"))
      << id;
}

// The walk's findings on what the page shows now; empty when all is readable.
std::vector<std::string> low_contrast(platform::web::Window& window, const std::string& where) {
  // The script runs alone because it defines its own helper for naming elements. Putting kNamed
  // before it, as the other walks do, would declare the same constant twice and the script would
  // not parse.
  auto found = page_eval(window, std::string(kContrastWalk));
  // A walk that fails to run becomes a finding of its own. Callers only look at whether the list
  // is empty, so returning an empty one here would read as a pass.
  if (!found) return {where + ": the walk did not answer: " + found.error()};
  std::vector<std::string> low;
  const json::value* list = json::member(*found, "low");
  if (list && list->is_array())
    for (const auto& item : list->as_array())
      low.push_back(where + ": " + std::string(item.as_string()));
  // A floor against an empty success: a page that has drawn almost nothing also has no low
  // contrast. With 4 texts checked and none too faint, the result still holds one line and the
  // test fails.
  auto checked = json::number_member(*found, "checked");
  if (!checked || *checked < 5) low.push_back(where + ": too few texts checked");
  return low;
}

// Visits nine pages and the new-instance dialog in each of four themes, 40 looks in one window.
// Findings are gathered across all of them and judged once at the end, so a single run lists every
// faint text instead of stopping at the first.
TEST_F(PageLook, EveryTextAndControlKeepsItsContrastInEveryBuiltInTheme) {
  // Each theme id is paired with the body colour that proves it is in force. A change to a theme's
  // ground must be made here as well, or choose_theme waits until its time is up.
  const std::vector<std::pair<std::string, std::string>> themes = {
      {"ore", "rgb(243, 245, 248)"},
      {"deep", "rgb(18, 29, 46)"},
      {"moss", "rgb(237, 242, 239)"},
      {"amethyst", "rgb(243, 240, 248)"}};
  const auto& pages = kPages;
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    std::vector<std::string> low;
    for (const auto& [theme, background] : themes) {
      choose_theme(window, theme, background);
      for (const auto& [page, shown] : pages) {
        ASSERT_TRUE(click_on(window, "[data-page='" + page + "']"));
        // Clicking a tab only starts the page; the selector from kPages marks the moment it holds
        // what is to be measured. It passes through json::quoted because some selectors contain
        // brackets and quotes that must survive inside the script.
        ASSERT_TRUE(page_wait(window, "document.querySelector(" + json::quoted(shown) + ")"))
            << page;
        // A refusal shows in the theme's colour for refusals.
        if (page == "servers") {
          // The address has a space in its host name and a port above 65535, so the form is
          // refused. The wait for .status.failed then makes sure the refusal is on the page when
          // the walk reads it.
          ASSERT_TRUE(set_value(window, "input[name=address]", "bad address:99999"));
          ASSERT_TRUE(click_on(window, "#page form [type=submit]"));
          ASSERT_TRUE(page_wait(window, "document.querySelector('#page .status.failed')"));
        }
        // Findings carry the theme and the page as a prefix, such as "deep/servers", since the
        // script itself names only the element.
        for (auto& line : low_contrast(window, theme + "/" + page)) low.push_back(line);
        if (theme == "ore" || theme == "deep")
          EXPECT_TRUE(test_support::save_capture(window, capture_path(theme + "-" + page)));
      }
      // The new-instance dialog with its version list and the chosen version.
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-action='new-instance']"));
      // Waits for one known version and not just for the dialog: the list comes from the served
      // release, hence the longer limit. An empty drop-down would leave its options unmeasured.
      ASSERT_TRUE(page_wait(
          window, "document.querySelector('select[name=version] option[value=\"1.20.1\"]')", 60s));
      // The contrast walk covers all of the body, so with the dialog open the page behind it is
      // measured again too. The layout and Tab walks differ here and stay inside an open modal
      // dialog.
      for (auto& line : low_contrast(window, theme + "/new-instance")) low.push_back(line);
      if (theme == "ore" || theme == "deep")
        EXPECT_TRUE(test_support::save_capture(window, capture_path(theme + "-new-instance")));
      // The dialog is closed by script before the next theme, because an open modal leaves the
      // rest of the page inert and the next step begins on a tab outside it.
      ASSERT_TRUE(page_eval(window, "document.getElementById('new-instance').close(); return 1;"));
    }
    std::string all;
    for (const auto& line : low) all += line + "\n";
    EXPECT_TRUE(low.empty()) << low.size() << " texts under 4.5:1:\n" << all;
  });
  EXPECT_EQ(status, 0);
}

// What the layout walk finds on the page as it shows now.
std::vector<std::string> layout_problems(platform::web::Window& window, const std::string& where,
                                         int least = 5) {
  // kNamed has to come first: the layout walk calls named without defining it. The two strings are
  // joined into one script body, so the constant is in scope for the walk.
  auto found = page_eval(window, std::string(kNamed) + std::string(kLayoutWalk));
  if (!found) return {where + ": the walk did not answer: " + found.error()};
  std::vector<std::string> problems;
  // Overlaps and overflows arrive in one list of ready sentences; only the place is added here. An
  // answer without the list adds nothing, and the count below then decides whether the walk saw a
  // page at all.
  if (const json::value* list = json::member(*found, "problems"); list && list->is_array())
    for (const auto& item : list->as_array())
      problems.push_back(where + ": " + std::string(item.as_string()));
  auto checked = json::number_member(*found, "checked");
  // The limit comes from the caller because a dialog can hold few boxes: pages use the default of
  // 5, dialogs and the language looks pass 3. A missing count is treated like one that is too low.
  if (!checked || *checked < least) problems.push_back(where + ": too few boxes checked");
  return problems;
}

// Presses Tab from the top of the page until the focus comes round again
// or leaves the page; what the walk found on the way.
std::vector<std::string> keyboard_problems(platform::web::Window& window, const std::string& where,
                                           int least = 5) {
  // The start script leaves its state on window.__tabWalk, which the later scripts share: the
  // controls Tab should reach, the elements seen and the last focus. It also blurs the current
  // focus, so the walk begins from the top. The page must not reload between these calls.
  auto wanted = page_eval(window, std::string(kNamed) + std::string(kTabWalkStart));
  const auto count = wanted ? json::as_number(*wanted) : std::nullopt;
  if (!count) return {where + ": the Tab walk did not start"};
  // An upper bound on presses, so that a focus that never comes round cannot hold the test. The 8
  // leaves room for stops the start script did not list. With 12 wanted controls, at most 20
  // presses are made.
  const int most = static_cast<int>(*count) + 8;
  for (int pressed = 0; pressed < most; ++pressed) {
    // Sends a key press to the window instead of calling focus() in a script, so the browser's own
    // Tab order is what gets tested, and the :focus-visible styles apply as they would for a
    // keyboard user.
    if (!test_support::press_key(window, GDK_KEY_Tab)) return {where + ": no key reached the page"};
    // The press has landed once the focus moved; none that moves it in a
    // moment means it left the page.
    page_wait(window, "window.__tabWalk.at !== document.activeElement", 2s);
    // look records the focus with its ring and label, and only then is the element stored as at,
    // the mark the next wait compares with. Leave the update out and the wait would return at
    // once, before the following press had landed.
    auto now = page_eval(window,
                         "const seen = window.__tabWalk.look();"
                         " window.__tabWalk.at = document.activeElement; return seen;");
    // moved is false when the focus is on the body or nowhere, which means Tab has left the page.
    // An answer that did not come ends the walk in the same way, and the closing script then
    // reports the controls not reached.
    if (!now || json::bool_member(*now, "moved") != true) break;
    // An element met a second time means the walk has gone full circle. It also ends the loop when
    // a press did not move the focus within the two seconds, since the same element is then looked
    // at twice.
    if (json::bool_member(*now, "again") == true) break;
  }
  // Compares the wanted controls with those seen and looks over each recorded focus. It reads the
  // same window.__tabWalk, so it must run before another walk's start script replaces it.
  auto found = page_eval(window, std::string(kNamed) + std::string(kTabWalkEnd));
  if (!found) return {where + ": the Tab walk did not answer: " + found.error()};
  std::vector<std::string> problems;
  if (const json::value* list = json::member(*found, "problems"); list && list->is_array())
    for (const auto& item : list->as_array())
      problems.push_back(where + ": " + std::string(item.as_string()));
  // Counts distinct elements, not presses. This guards against a page with next to nothing to
  // focus, where no wanted control could be missing; dialogs pass 1, as one may hold a single
  // button.
  auto reached = json::number_member(*found, "reached");
  if (!reached || *reached < least) problems.push_back(where + ": Tab reached too few controls");
  return problems;
}

// Runs the layout and Tab walks over each page in kPages and the launch options, at 760x620 and at
// 1560x1000, then counts the columns of instance cards. Findings from both sizes are reported
// together.
TEST_F(PageLook, EveryPageFitsTheSmallestAndAWideWindowAndEveryControlIsReachedByKeyboard) {
  // Three instances, so that a wide window has a grid of cards to lay out.
  {
    // The state is opened inside its own block so that it is gone before run starts the core on
    // the same directory. Keeping it open longer would leave two holders of one set of files.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    // The blocking form returns when the change has been made, so the two instances are in the
    // database before the core first reads it. Its result is asserted because the later wait for
    // exactly three rows depends on them.
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      for (const char* id : {"second", "third"}) {
        fs::create_directories(data / "instances" / id);
        // Two records are added to the seeded one, which gives the three rows waited for below.
        // Each game_dir points at a folder created just before.
        db.instances.push_back({.id = id,
                                .name = std::string("Instance ") + id,
                                .version = "1.20.1",
                                .loader = "vanilla",
                                .game_dir = (data / "instances" / id).string(),
                                .managed = true});
      }
    }));
  }
  // Counts columns by the distinct left edges of the cards. Three cards at 20, 20 and 20 give 1;
  // cards at 20, 400 and 780 give 3. Rounding keeps fractions of a pixel from making one column
  // look like two.
  const std::string card_columns =
      "new Set([...document.querySelectorAll('#instances-page .row')]"
      ".map((r) => Math.round(r.getBoundingClientRect().left))).size";
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    std::vector<std::string> problems;
    for (const auto& [width, height] : {std::pair{760, 620}, std::pair{1560, 1000}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      // The size is set once and all pages are then visited in it. The walks read innerWidth and
      // innerHeight, so the window must have its new size before the first of them.
      ASSERT_TRUE(test_support::resize_window(window, width, height)) << size;
      for (const auto& [page, shown] : kPages) {
        ASSERT_TRUE(click_on(window, "[data-page='" + page + "']"));
        ASSERT_TRUE(page_wait(window, "document.querySelector(" + json::quoted(shown) + ")"))
            << page;
        const std::string where = size + "/" + page;
        // Layout is read before the Tab walk on purpose. Tab scrolls controls into view and moves
        // the focus, while the layout walk keeps only the part of a box that is visible, so the
        // opposite order would measure a page scrolled elsewhere.
        for (auto& line : layout_problems(window, where)) problems.push_back(line);
        for (auto& line : keyboard_problems(window, where)) problems.push_back(line);
        EXPECT_TRUE(
            test_support::save_capture(window, capture_path("layout-" + size + "-" + page)));
      }
      // The chosen instance's launch options, the longest form of the page.
      ASSERT_TRUE(click_on(window, "[data-page='instances']"));
      ASSERT_TRUE(click_on(window, "[data-action='options']"));
      // The options form is part of the instances page, so the wait names one of its fields; the
      // tab's own content is already there and would prove nothing.
      ASSERT_TRUE(page_wait(window, "document.querySelector('#launch-options [name=java_path]')"));
      for (auto& line : layout_problems(window, size + "/launch-options")) problems.push_back(line);
      for (auto& line : keyboard_problems(window, size + "/launch-options"))
        problems.push_back(line);
      EXPECT_TRUE(test_support::save_capture(window, capture_path("layout-" + size + "-options")));
      // The instances as cards: one column in the smallest window, a grid in a wide one.
      ASSERT_TRUE(
          page_wait(window, "document.querySelectorAll('#instances-page .row').length === 3"));
      // The constant is an expression, so it is wrapped in a return to become a script body. It is
      // read only after three rows are present, because fewer cards could never fill a grid.
      auto read = page_eval(window, "return " + card_columns + ";");
      // A failed read becomes 0, which satisfies neither branch below: one column is expected
      // exactly in the narrow window and at least two in the wide one.
      const double columns = read ? json::as_number(*read).value_or(0) : 0;
      // 1200 only tells the two tested widths apart, 760 below it and 1560 above. It is not the
      // width at which the page itself changes its layout.
      if (width < 1200)
        EXPECT_EQ(columns, 1) << size;
      else
        EXPECT_GE(columns, 2) << size;
    }
    std::string all;
    for (const auto& line : problems) all += line + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << all;
  });
  EXPECT_EQ(status, 0);
}

// Each dialog a player opens from a page without a game running, at the
// smallest and a wide window: the same walks, inside the dialog alone.
TEST_F(PageLook, EveryDialogFitsTheSmallestAndAWideWindowAndIsWalkedByKeyboard) {
  // One dialog to walk: name labels findings and captures, page is the tab it is opened from,
  // control is the selector clicked, and shown is something inside the dialog that exists once it
  // has loaded.
  struct Opened {
    std::string name, page, control, shown;
  };
  // Each shown selector begins with the dialog's own id, so a match also proves that the intended
  // dialog opened. A new dialog is added by a row here, provided it opens by one click on its
  // page.
  const std::vector<Opened> dialogs = {
      {"new-instance", "instances", "[data-action='new-instance']",
       "#new-instance select[name=version] option[value=\"1.20.1\"]"},
      {"import", "instances", "[data-action='import']",
       "#import-dialog [data-action=scan-external]"},
      {"delete-instance", "instances", "#instances-page .detail [data-action='delete']",
       "#delete-instance input[name=confirm-name]"},
      {"external-login", "accounts", "[data-action='external-login']", "#external-login input"},
      {"microsoft-login", "accounts", "[data-action='microsoft-login']",
       "#microsoft-login [data-action=close-sign-in]"},
      {"delete-world", "worlds", "[data-delete-world='World']",
       "#delete-world [data-action=confirm-world-delete]"},
  };
  // The world has to be on disk before the core starts, because the delete-world row clicks a
  // control that carries the world's name. The folder name World and the selector
  // [data-delete-world='World'] must stay the same.
  ASSERT_TRUE(test_support::write_three_layout_save(data / "instances/inst/saves/World"));
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    std::vector<std::string> problems;
    for (const auto& [width, height] : {std::pair{760, 620}, std::pair{1560, 1000}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(test_support::resize_window(window, width, height)) << size;
      for (const auto& dialog : dialogs) {
        const std::string where = size + "/" + dialog.name;
        ASSERT_TRUE(click_on(window, "[data-page='" + dialog.page + "']")) << where;
        ASSERT_TRUE(click_on(window, dialog.control)) << where;
        // Two conditions are needed. The modal check makes sure the walks, which look for
        // dialog:modal, take the dialog as their scope; the content check makes sure it has filled
        // in. Without the first they would walk the page behind.
        ASSERT_TRUE(page_wait(window,
                              "document.querySelector('dialog:modal') && "
                              "document.querySelector(" +
                                  json::quoted(dialog.shown) + ")",
                              60s))
            << where;
        // Lower floors than for a page: 3 boxes and 1 focusable control are enough, since a short
        // dialog may have little more than a sentence and a button.
        for (auto& line : layout_problems(window, where, 3)) problems.push_back(line);
        for (auto& line : keyboard_problems(window, where, 1)) problems.push_back(line);
        EXPECT_TRUE(
            test_support::save_capture(window, capture_path("dialog-" + size + "-" + dialog.name)));
        ASSERT_TRUE(page_eval(window, "document.querySelector('dialog:modal').close(); return 1;"));
        // The next round clicks a tab outside the dialog and then waits for a modal one. If the
        // old dialog were still open, that wait could be met partly by the wrong dialog.
        ASSERT_TRUE(page_wait(window, "!document.querySelector('dialog:modal')")) << where;
      }
    }
    std::string all;
    for (const auto& line : problems) all += line + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << all;
  });
  EXPECT_EQ(status, 0);
}

// Switches the saved language to English and back in one running window, checking the frame, the
// page, a refusal and finally the stored value. The closing check on state.json shows that the
// second change reached the disk as well.
TEST_F(PageLook, ASavedLanguageShowsAtOnceWithTheCoresSentencesInIt) {
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(set_value(window, "select[name=language]", "en"));
    ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
    // The tab lies outside the settings form, so its new label shows that the frame was redrawn in
    // the new language and not only the form that was saved.
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('[data-page=\"settings\"]').textContent === 'Settings'"))
        << page_text(window, "#tabs");
    EXPECT_TRUE(page_wait(
        window,
        "document.querySelector('#settings-form .status')?.textContent === 'Settings saved'"));
    // The lang attribute is what screen readers and the browser's own text handling go by. A
    // script that fails gives a null value here, which is not equal to "en", so the check cannot
    // pass by accident.
    EXPECT_EQ(test_support::page_eval(window, "return document.documentElement.lang;")
                  .value_or(json::value()),
              json::value("en"));

    // A refusal of the host's store shows in the page's language too.
    ASSERT_TRUE(set_value(window, "[name='memory_mb']", "100"));
    // 100 is neither 0 nor within 512 to 32768, so the save is refused. The sentence is compared
    // whole, which also pins the range that it tells the player.
    ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#settings-form .status.failed')"));
    EXPECT_EQ(page_text(window, "#settings-form .status"),
              "Memory must be 0 (automatic) or 512–32768 MB");
    // Puts the field back to an accepted value, so that 100 does not linger in the form that is
    // submitted again when the language is changed back.
    ASSERT_TRUE(set_value(window, "[name='memory_mb']", "0"));

    // The frame and the page read in English to an independent reader.
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-action=\"launch\"]')"));
    const fs::path picture = capture_path("en-instances");
    ASSERT_TRUE(test_support::save_capture(window, picture));
    // The words are read out of the saved picture and not from the document, so text that is
    // present but drawn illegibly would be noticed. Each word is searched for on its own, and
    // other misread text around it does no harm.
    std::string read = test_support::read_capture(picture, "eng");
    for (const char* shown :
         {"Instances", "Accounts", "Servers", "Settings", "Mods", "Appearance", "Worlds"})
      EXPECT_NE(read.find(shown), std::string::npos) << shown << " in " << read;

    // And back, without a restart.
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(set_value(window, "select[name=language]", "zh-CN"));
    ASSERT_TRUE(click_on(window, "#settings-form [type='submit']"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('[data-page=\"settings\"]').textContent === '设置'"));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#settings-form .status')?.textContent === '设置已保存'"));
  });
  EXPECT_EQ(status, 0);
  // Read after run has returned, so this is what the finished session left behind. The search
  // includes the space after the colon and so depends on how the file is laid out.
  EXPECT_NE(test_support::read_file(data / "state.json").find("\"language\": \"zh-CN\""),
            std::string::npos);
}

// Checks the memory hint and the warning beside the field as the value moves above the machine's
// total and back down. Nothing is saved: the warning follows the field alone.
TEST_F(PageLook, MemoryShowsWhatTheMachineHasAndWarnsAboveIt) {
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#settings-form [name=memory_mb]')"));
    const std::string hint = page_text(window, "#settings-form .field small");
    // regex_match must cover the whole hint, so extra text fails as well. A machine with 15.6 GB,
    // of which 7.9 are free, passes as "0 = 自动 · 可用 7.9 GB / 共 15.6 GB"; a figure without its one
    // decimal does not.
    EXPECT_TRUE(std::regex_match(hint, std::regex(R"(0 = 自动 · 可用 \d+\.\d GB / 共 \d+\.\d GB)")))
        << hint;
    const std::string warning = "#settings-form [data-memory-warning]";
    EXPECT_EQ(page_text(window, warning), "");
    // The value is computed from the page's own snapshot, so the test holds on a machine of any
    // size: a total of 16000 MB gives 17024. String() turns it into text, because set_value takes
    // text and the next line insists on a string.
    auto above = test_support::page_eval(
        window, "return String(kestroveApp.snapshot.memory.total_mb + 1024);");
    ASSERT_TRUE(above && above->is_string());
    ASSERT_TRUE(
        set_value(window, "#settings-form [name=memory_mb]", std::string(above->as_string())));
    EXPECT_TRUE(page_text(window, warning).starts_with("超过本机内存"))
        << page_text(window, warning);
    // A value below the total has to clear the warning again, which shows that it is recomputed on
    // each change. This step relies on the test machine having more than 1024 MB.
    ASSERT_TRUE(set_value(window, "#settings-form [name=memory_mb]", "1024"));
    EXPECT_EQ(page_text(window, warning), "");
  });
  EXPECT_EQ(status, 0);
}

// A run through several pages in one window, each step a small rule about how something reads. The
// steps are not independent: archiving the only instance comes last, because the mods page before
// it needs that instance.
TEST_F(PageLook, SmallerThingsAPlayerMetReadAsTheyShould) {
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    // Evaluates a condition once and turns it into a plain true or false; a script error counts as
    // false. Unlike page_wait it does not try again, so use it only for what is already settled on
    // the page.
    auto yes = [&](const std::string& condition) {
      return test_support::page_eval(window, "return !!(" + condition + ");")
                 .value_or(json::value(false)) == json::value(true);
    };
    // 设置: each found Java with its major version; the client ID under 高级.
    ASSERT_TRUE(click_on(window, "[data-page='settings']"));
    // The first option is not a found Java, so more than one is needed. The wait also gives the
    // next check its meaning: every() is true for an empty list, and would pass with no Java found
    // at all.
    ASSERT_TRUE(page_wait(window, "document.querySelectorAll('#java-path option').length > 1"));
    // slice(1) drops the leading entry; each of the rest must start with a number and an absolute
    // path, as in "Java 17 · /usr/lib/jvm". Only the start is tested, so the remainder of the path
    // is free.
    EXPECT_TRUE(
        yes("[...document.querySelectorAll('#java-path option')].slice(1)"
            ".every((o) => /^Java \\d+ · \\//.test(o.textContent))"))
        << page_text(window, "#java-path");
    EXPECT_TRUE(yes("document.querySelector('details.advanced [name=microsoft_client_id]')"));

    // 账号: an empty required field says so beside itself in the page's words.
    ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
    // Clicked with the name left empty, so what is tested is the page's own message beside the
    // field, in its own words instead of the browser's bubble.
    ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#offline-form small.invalid')"));
    EXPECT_EQ(page_text(window, "#offline-form small.invalid"), "请填写这一项");

    // 模组: the search button keeps its height beside the fields; the keyword
    // stays when 分类 changes.
    ASSERT_TRUE(click_on(window, "[data-page='mods']"));
    // On a vanilla instance the page says before any search that it takes no
    // mods and what would, and offers no search that cannot find anything.
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#mods-unsupported .status')"
                          "?.textContent.includes('暂不支持模组')"));
    // The seeded instance is the only one and has no loader, so the page cannot point to another
    // instance that would take mods. Giving the fixture a second instance with a loader would
    // change this sentence.
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#mods-unsupported')"
                          "?.textContent.includes('还没有带加载器的实例')"));
    EXPECT_TRUE(yes("document.querySelector('#catalog-search [type=submit]').disabled"));
    // Typed before the kind is changed, because the point is that the keyword outlives that
    // change. The search button is disabled here, but the field still takes text.
    ASSERT_TRUE(set_value(window, "[name='catalog-query']", "sodium"));
    // Catches a button stretched by its row. With a field 36 pixels high the button must stay
    // under 54, so small differences in padding pass while a button twice as high does not.
    EXPECT_TRUE(
        yes("document.querySelector('#catalog-search [type=submit]').offsetHeight <"
            " 1.5 * document.querySelector('[name=catalog-query]').offsetHeight"));
    ASSERT_TRUE(set_value(window, "[name='content-kind']", "resources"));
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('[name=catalog-query]').value === 'sodium'"));

    // 实例: with its only instance archived, the list says so and offers 恢复.
    ASSERT_TRUE(click_on(window, "[data-page='instances']"));
    // Refused at once while another operation holds the core's lock: pressed again.
    for (int i = 0; i < 30 && yes("document.querySelector('[data-manage]')"); ++i) {
      // At most 30 tries, each waiting up to a second for the row to go. The loop rereads the page
      // before each press, so once the instance is archived it presses no more.
      ASSERT_TRUE(click_on(window, "[data-action='archive']"));
      page_wait(window, "!document.querySelector('[data-manage]')", 1s);
    }
    // The loop also ends when its tries run out, so the outcome is asserted here, with the page's
    // notices as the explanation of a refusal.
    ASSERT_TRUE(page_wait(window, "!document.querySelector('[data-manage]')"))
        << page_text(window, "#notices");
    EXPECT_TRUE(page_wait(window,
                          "document.querySelector('#instances-page .list-pane p')?.textContent"
                          ".includes('移出的实例可以在下面恢复')"))
        << page_text(window, "#instances-page");
    // offsetParent is null for an element inside something not displayed, so this asks for a
    // restore button the player can see, not one that merely exists in the document.
    EXPECT_TRUE(page_wait(window, "document.querySelector('[data-restore]')?.offsetParent"));
  });
  EXPECT_EQ(status, 0);
}

// Follows one skin through download by name, rename, export, import and export again. The launcher
// gets from name to picture in three requests: the name gives the id, the id gives the profile
// with encoded textures, and these give the address of the PNG.
TEST_F(PageLook, ASkinFetchedByAPlayersNameIsRenamedAndExported) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  // Height 32 is half the modern skin's, and colour type 2 in PNG is plain RGB with no alpha
  // channel, so the path is tested with the older kind of skin file.
  const std::string png = test_support::make_png({.height = 32, .color_type = 2});
  fake.route("api.mojang.com", "/users/profiles/minecraft/Notch_2",
             test_support::FakeRoute{
                 .body = json::compact(json::value{{"id", uuid}, {"name", "Notch_2"}})});
  // The profile carries its textures as a base64 string around a JSON document, not as nested
  // JSON, so it is encoded here first. The model is slim, and that is what makes the later change
  // to the other model visible.
  const std::string textures = base::encode(
      json::compact(json::value{{"textures",
                                 {{"SKIN",
                                   {{"url", "http://textures.minecraft.net/texture/abc"},
                                    {"metadata", {{"model", "slim"}}}}}}}}));
  // The path ends in the same id that the name lookup returned. If the two differed, the second
  // request would find no route and the download would fail.
  fake.route("sessionserver.mojang.com", "/session/minecraft/profile/" + uuid,
             test_support::FakeRoute{
                 .body = json::compact(json::value{
                     {"id", uuid},
                     {"name", "Notch_2"},
                     {"properties",
                      json::array{json::object{{"name", "textures"}, {"value", textures}}}}})});
  // Host and path match the url placed in the textures above, which is where the launcher learns
  // them.
  fake.route("textures.minecraft.net", "/texture/abc", test_support::FakeRoute{.body = png});
  // Both files go beside the data directory and not into it, so their presence later can only come
  // from the exports.
  const fs::path exported = home / "exported.png";
  const fs::path current = home / "current.png";
  // Offline skins reach the game through the agent, already in place.
  test_support::place_agent(data);

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    ASSERT_TRUE(set_value(window, "[name='skin-player']", "Notch_2"));
    ASSERT_TRUE(click_on(window, "[data-action='skin-download']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#skin-library [data-skin]')", 60s))
        << page_text(window, "#skin-library-area");
    // A picture that failed to decode has a naturalWidth of 0, so this proves the image was loaded
    // and is 64 pixels wide, not just that an img element stands there.
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('#skin-library img.skin')?.naturalWidth === 64"));

    // Renamed, with its model, in the edit dialog.
    ASSERT_TRUE(click_on(window, "#skin-library [data-edit]"));
    ASSERT_TRUE(set_value(window, "#skin-edit [name='skin-name']", "Pixel"));
    // The skin came as slim, so choosing the other model is a real change. The label 经典 expected
    // after saving would not show if the edit had kept only the new name.
    ASSERT_TRUE(set_value(window, "#skin-edit [name='skin-edit-model']", "default"));
    ASSERT_TRUE(click_on(window, "[data-action='skin-save']"));
    ASSERT_TRUE(page_wait(
        window,
        "document.querySelector('#skin-library [data-skin] .name')?.textContent === 'Pixel'"))
        << page_text(window, "#skin-library-area");
    EXPECT_EQ(page_text(window, "#skin-library [data-used-by]"), "经典");

    // Exported to a file the player names in the save panel.
    ASSERT_TRUE(click_on(window, "#skin-library [data-export]"));
    // The file panel is opened by the click before it and then answered from here, so the two must
    // stay in this order. The answer is the full path the player would have typed.
    ASSERT_TRUE(test_support::answer_file_panel(exported.string()));
    EXPECT_TRUE(page_wait(
        window,
        "document.querySelector('#skin-library-area .status')?.textContent === '皮肤已导出'"))
        << page_text(window, "#skin-library-area");

    // The current skin of offline play: by the player's name, from a file, to a file.
    ASSERT_TRUE(set_value(window, "[name='current-skin-player']", "Notch_2"));
    ASSERT_TRUE(click_on(window, "[data-action='current-skin-download']"));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('#current-skin img.skin')?.naturalWidth === 64", 60s))
        << page_text(window, "#skin-current");
    // Resetting between the two ways of setting the current skin matters: the check after the
    // import is the same as the one after the download, and a picture left from before would
    // satisfy it at once.
    ASSERT_TRUE(click_on(window, "[data-action='skin-reset']"));
    ASSERT_TRUE(page_wait(window, "!document.querySelector('#current-skin img.skin')"));
    ASSERT_TRUE(click_on(window, "[data-action='current-skin-import']"));
    // Feeds back the file exported earlier, so the import also shows that the export was a skin
    // the launcher accepts.
    ASSERT_TRUE(test_support::answer_file_panel(exported.string()));
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('#current-skin img.skin')?.naturalWidth === 64", 60s))
        << page_text(window, "#skin-current");
    ASSERT_TRUE(click_on(window, "[data-action='current-skin-export']"));
    ASSERT_TRUE(test_support::answer_file_panel(current.string()));
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#skin-current .status')?.textContent === '皮肤已导出'"))
        << page_text(window, "#skin-current");
  });
  EXPECT_TRUE(fs::exists(current));
  EXPECT_EQ(status, 0);
  // Asserted before reading, so that a failed export is reported as a missing file and not as
  // wrong contents.
  ASSERT_TRUE(fs::exists(exported));
  // A PNG file starts with the byte 0x89 followed by the letters PNG, so three characters are
  // taken from position 1.
  EXPECT_EQ(test_support::read_file(exported).substr(1, 3), "PNG");
}

// A first start: no instance yet.
class FirstRunPageLook : public PageLook {
 protected:
  // Replaces the base SetUp without calling it, because that would seed an instance and the list
  // would no longer be empty. The services still answer, so the page is that of a first start and
  // not of being offline.
  void SetUp() override {
    fs::create_directories(data);
    test_support::serve_online(fake);
  }
};

// Checks geometry and not style rules: the button's middle within the heading's height, the right
// edges aligned and the button above the empty-list text, at both window sizes.
TEST_F(FirstRunPageLook, NewSitsOnTheHeadingRowOfAnEmptyList) {
  // The button's middle within the heading's height, and the heading row
  // across the whole page, not a column of it.
  const std::string on_heading_row = R"js(
const page = document.getElementById("instances-page").getBoundingClientRect();
const head = document.querySelector("#instances-page .pane-head").getBoundingClientRect();
const heading = document.querySelector("#instances-page h1").getBoundingClientRect();
const button = document.querySelector("[data-action=new-instance]").getBoundingClientRect();
const middle = (button.top + button.bottom) / 2;
return middle >= heading.top && middle <= heading.bottom && Math.abs(head.right - page.right) <= 1 &&
  Math.abs(button.right - page.right) <= 1 && button.top < document.querySelector("#instances-page p.muted").getBoundingClientRect().top;
)js";
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    // The script below measures this paragraph without asking whether it exists, so it has to be
    // on the page first.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#instances-page p.muted')"));
    EXPECT_EQ(page_text(window, "#instances-page p.muted"), "还没有实例，点“新建”安装一个。");
    for (const auto& [width, height] : {std::pair{760, 620}, std::pair{1560, 1000}}) {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(test_support::resize_window(window, width, height)) << size;
      // The script answers one boolean for all its conditions. For a heading from 20 to 60 and a
      // button from 24 to 56 the middle is 40, which passes; right edges may differ by one pixel
      // to allow for rounding. A script that fails counts as false.
      EXPECT_EQ(page_eval(window, on_heading_row).value_or(json::value(false)), json::value(true))
          << size;
      EXPECT_TRUE(test_support::save_capture(window, capture_path("empty-list-" + size)));
    }
  });
  EXPECT_EQ(status, 0);
}

// No network: the game service's hosts answer nothing the launcher counts
// as reachable, and a player's skin cannot be fetched.
class OfflinePageLook : public ::testing::Test {
 protected:
  // Seeds the instance but gives the fake no answers for the online services. Adding serve_online
  // here would take away the state these tests are about.
  void SetUp() override {
    fs::create_directories(data);
    test_support::seed_launchable_instance(data, "--version ${version_name}");
  }
  // Same contract as in PageLook: seed first, then run, and compare the returned status with 0.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  // Only the game service's own hosts are listed, not the three skin hosts that PageLook adds,
  // since nothing here is meant to be fetched from them.
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
};

// Tries both ways of getting a skin by name, for the current skin and for the library, and expects
// the explanation to appear only after a refusal and in the area that was refused.
TEST_F(OfflinePageLook, ASkinRefusedOnAnOfflineAccountSaysWhyItNeedsTheNetwork) {
  const std::string note =
      "离线账户的皮肤按玩家名从正版皮肤服务器获取，所以需要联网；不联网时可以从文件导入皮肤。";
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    // The offline banner shows that the launcher has already found itself without a network.
    // Waiting for it means that the refusals below are made in that known state and not during the
    // first check.
    ASSERT_TRUE(page_wait(window, "!document.getElementById('offline').hidden"));
    ASSERT_TRUE(click_on(window, "[data-page='appearance']"));
    // Before a refusal neither area says it.
    ASSERT_TRUE(page_wait(window, "document.querySelector('#skin-by-name')"));
    // every() is true for an empty list too, so the wait for #skin-by-name before it matters: it
    // shows that the page is drawn. The claim is that the notes, present or not, are not visible
    // yet.
    EXPECT_EQ(page_eval(window,
                        "return [...document.querySelectorAll('[data-network-note]')]"
                        ".every((n) => n.hidden);")
                  .value_or(json::value(false)),
              json::value(true));
    // The current skin by a player's name: refused, with the core's sentence and the note.
    ASSERT_TRUE(set_value(window, "[name='current-skin-player']", "Notch_2"));
    ASSERT_TRUE(click_on(window, "[data-action='current-skin-download']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#skin-current .status.failed')", 60s))
        << page_text(window, "#skin-current");
    // Comparing hidden with false, instead of negating it, makes a missing note fail: the optional
    // access then gives undefined, which is not false.
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('#skin-current [data-network-note]')?.hidden === false"));
    EXPECT_EQ(page_text(window, "#skin-current [data-network-note]"), note);
    // A skin for the library by name: the core's offline sentence, and the note.
    ASSERT_TRUE(set_value(window, "[name='skin-player']", "Notch_2"));
    ASSERT_TRUE(click_on(window, "[data-action='skin-download']"));
    ASSERT_TRUE(
        page_wait(window, "document.querySelector('#skin-library-area .status.failed')", 60s));
    // Compared with the core's own constant, so the page must pass the sentence on unchanged. For
    // the current skin above, only the note is compared word for word.
    EXPECT_EQ(page_text(window, "#skin-library-area .status"), net::kOffline);
    EXPECT_TRUE(page_wait(
        window,
        "document.querySelector('#skin-library-area [data-network-note]')?.hidden === false"));
    EXPECT_EQ(page_text(window, "#skin-library-area [data-network-note]"), note);
    EXPECT_TRUE(test_support::save_capture(window, capture_path("offline-skin-refused")));
  });
  EXPECT_EQ(status, 0);
}

// A page module's string literals, comments and regular expressions passed
// over; a template literal's static parts joined by NUL where an
// expression stands. `quote` is the literal's opening character.
struct Literal {
  // Kept so that a caller can tell a template from a plain string: a text built from parts cannot
  // be looked up in a table as one key.
  char quote;
  // The characters as they stand in the source. Escapes are not decoded, so \n stays a backslash
  // and an n.
  std::string text;
};

// A small scanner, not a parser. At each position it decides between comment, string, regular
// expression and anything else, and jumps past the whole piece. Regular expressions must be
// recognised because a quote inside one would otherwise open a string and shift everything after
// it.
std::vector<Literal> string_literals(std::string_view source) {
  std::vector<Literal> found;
  // The source up to a position with trailing whitespace dropped, used to judge what a slash
  // follows. At the very start it returns "(", so a slash there counts as the start of an operand,
  // and the result is never empty, which the later back() needs.
  const auto before = [&](std::size_t at) {
    while (at > 0 && std::isspace(static_cast<unsigned char>(source[at - 1]))) --at;
    return at == 0 ? std::string_view("(") : source.substr(0, at);
  };
  for (std::size_t at = 0; at < source.size();) {
    const char c = source[at];
    if (source.substr(at, 2) == "//") {
      // Stops on the newline, which the next round skips as an ordinary character. Without a final
      // newline find gives npos, and min turns that into the end of the source.
      at = std::min(source.find('\n', at), source.size());
    } else if (source.substr(at, 2) == "/*") {
      at = std::min(source.find("*/", at + 2), source.size() - 2) + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      Literal literal{c, {}};
      std::size_t end = at + 1;
      while (end < source.size() && source[end] != c) {
        if (source[end] == '\\') {
          // Both characters are taken at once, so an escaped quote or backslash cannot end the
          // literal.
          literal.text.append(source.substr(end, 2));
          end += 2;
        } else if (c == '`' && source.substr(end, 2) == "${") {
          // Counts braces to find where the expression ends, starting at 1 for the opening one.
          // The loop's last increment steps past the closing brace, so the outer loop resumes with
          // static text.
          int depth = 1;
          for (end += 2; end < source.size() && depth > 0; ++end)
            depth += source[end] == '{' ? 1 : source[end] == '}' ? -1 : 0;
          // The mark for an expression: `a${b}c` becomes a, NUL, c. It keeps the two halves from
          // being read as one continuous text.
          literal.text.push_back('\0');
        } else {
          literal.text.push_back(source[end++]);
        }
      }
      found.push_back(std::move(literal));
      at = end + 1;
    } else if (c == '/') {
      // A regular expression where an operand starts; otherwise a division.
      const std::string_view left = before(at);
      // After an operator, an opening bracket or the word return, a slash begins a regular
      // expression; after a name, number or closing bracket it divides. In "a / b" the text before
      // ends in a, so only the slash is skipped; in "(/x/" it ends in the bracket.
      if (std::string_view("(,=:[!&|?{};+-*%<>~^").find(left.back()) == std::string_view::npos &&
          !left.ends_with("return")) {
        ++at;
        continue;
      }
      // Inside square brackets a slash is an ordinary character, so "/[/]/" ends at its last
      // slash, not at the second.
      bool in_class = false;
      std::size_t end = at + 1;
      for (; end < source.size(); ++end) {
        if (source[end] == '\\') {
          // Together with the loop's own increment this skips the escaped character, so "\/"
          // neither ends the expression nor "\[" opens a class.
          ++end;
        } else if (source[end] == '[') {
          in_class = true;
        } else if (source[end] == ']') {
          in_class = false;
        } else if (source[end] == '/' && !in_class) {
          break;
        }
      }
      // Continues after the closing slash. Flags that follow, such as g, are then passed over as
      // ordinary characters.
      at = end + 1;
    } else {
      ++at;
    }
  }
  return found;
}

// Whether UTF-8 `text` holds a Chinese character or CJK punctuation.
bool has_cjk(std::string_view text) {
  // Looks only at three-byte sequences, which hold all the ranges tested below. The bound is
  // written as at + 2 < size so that texts shorter than three bytes cannot wrap around in unsigned
  // arithmetic.
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A lead byte of a three-byte sequence has the form 1110xxxx. Stepping byte by byte is fine,
    // because continuation bytes start with 10 and fail this test.
    if ((lead & 0xF0) != 0xE0) continue;
    // Puts together 4, 6 and 6 bits. For 设, bytes E8 AE BE, this is 0x8000 | 0xB80 | 0x3E =
    // 0x8BBE, which falls in the ideograph range below.
    const unsigned point = ((lead & 0x0F) << 12) |
                           ((static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6) |
                           (static_cast<unsigned char>(text[at + 2]) & 0x3F);
    // In order: CJK punctuation, the ideographs with extension A, and the full-width forms. The
    // full-width colon is U+FF1A and so counts; curly quotes such as U+201C lie outside and do not
    // count by themselves.
    if ((point >= 0x3000 && point <= 0x303F) || (point >= 0x3400 && point <= 0x9FFF) ||
        (point >= 0xFF00 && point <= 0xFFEF))
      return true;
  }
  return false;
}

// The keys of one language's table in texts.js.
std::set<std::string> table_keys(std::string_view tables, std::string_view language) {
  // Finds the table by its layout: two spaces, the language and an opening brace on a new line.
  // Reformatting texts.js breaks this match, and the result is then an empty set, which the size
  // checks in the tests are there to notice.
  const std::string opening = "\n  " + std::string(language) + ": {";
  const std::size_t start = tables.find(opening);
  if (start == std::string_view::npos) return {};
  const std::size_t end = tables.find("\n  },", start);
  // Copied into a string that lives as long as the loop, because the regex iterators point into
  // it. If no closing line was found, the copy runs to the end of the source.
  const std::string body(tables.substr(start, end - start));
  std::set<std::string> keys;
  // A key is a double-quoted string after exactly four spaces, followed by a colon and a space.
  // The inner group lets an escaped quote stand inside the key.
  const std::regex row(R"re(\n    ("(?:[^"\\]|\\.)*"): )re");
  for (std::sregex_iterator it(body.begin(), body.end(), row), last; it != last; ++it) {
    // The captured text still has its quotes, so it is a complete JSON string, and parsing it also
    // decodes any escapes.
    auto key = base::parse((*it)[1].str());
    if (key && key->is_string()) keys.insert(std::string(key->as_string()));
  }
  return keys;
}

// A text a page shows in Chinese is a key of every language's table: the
// English and Russian tables hold the same keys, and no page module (the
// built-in themes' list included) writes Chinese outside them.
TEST(PageTexts, EveryChineseTextOfThePagesIsAKeyOfAllThreeTables) {
  const std::string_view tables = pages::page_file("assets/texts.js");
  const std::set<std::string> english = table_keys(tables, "en");
  const std::set<std::string> russian = table_keys(tables, "ru");
  // Without this floor two empty sets would agree with each other, and a changed layout of
  // texts.js would pass as perfect tables.
  ASSERT_GT(english.size(), 400u);
  std::vector<std::string> only_english, only_russian;
  // set_difference needs sorted input, which std::set provides. It is run in both directions
  // because each call shows only what the second set lacks.
  std::set_difference(english.begin(), english.end(), russian.begin(), russian.end(),
                      std::back_inserter(only_english));
  std::set_difference(russian.begin(), russian.end(), english.begin(), english.end(),
                      std::back_inserter(only_russian));
  EXPECT_TRUE(only_english.empty()) << "only in English: " << testing::PrintToString(only_english);
  EXPECT_TRUE(only_russian.empty()) << "only in Russian: " << testing::PrintToString(only_russian);

  // What is Chinese on purpose: 简体中文 named in its own words on the
  // language list, and the colon the core's job labels are split at.
  const std::set<std::string> kNotPageTexts = {"简体中文", "："};
  std::size_t scanned = 0;
  for (const auto& file : pages::page_set()) {
    // The table file itself is left out: it is where the Chinese texts are meant to stand, as
    // keys.
    if (!file.path.ends_with(".js") || file.path == "assets/texts.js") continue;
    // The core's sentences are keys of their own tables, counted against
    // the core's sources by their own census.
    if (file.path.starts_with("assets/core_texts/")) continue;
    for (const Literal& literal : string_literals(file.bytes)) {
      // The exceptions are matched against the whole literal, so a longer sentence that contains
      // 简体中文 must still be in the tables.
      if (!has_cjk(literal.text) || kNotPageTexts.contains(literal.text)) continue;
      ++scanned;
      // A template has its values inserted before any lookup, so its result cannot be a fixed key.
      // Text with a value in it must reach the tables as a plain string. This holds for a template
      // without expressions too.
      EXPECT_NE(literal.quote, '`')
          << file.path << ": a text built in a template: " << literal.text;
      // The Chinese text is itself the key, so the third language needs no table of its own, and
      // being in the other two covers all three.
      EXPECT_TRUE(english.contains(literal.text) && russian.contains(literal.text))
          << file.path << ": not in every table: " << literal.text;
    }
  }
  // Shows that the scanner really found the pages' texts. If it lost its place in the sources, it
  // would report few literals and the loop would check almost nothing.
  EXPECT_GT(scanned, 300u);
  // The built-in themes are named from the tables too.
  for (const char* name : {"矿石蓝", "深海", "苔原", "紫水晶"}) EXPECT_TRUE(english.contains(name));
}

// Starts from the calls and not from the characters: each double-quoted text passed to t( is
// looked up, so keys without any Chinese are covered here, which the test above skips.
TEST(PageTexts, EveryTextAPageShowsHasItsEnglishAndRussianWords) {
  std::set<std::string> used;
  // The \b keeps names that end in t from matching: in set("x") there is no word boundary before
  // the t. Only a literal written directly as the first argument is seen; a variable is not.
  const std::regex call(R"re(\bt\("([^"]+)")re");
  for (const auto& file : pages::page_set()) {
    if (!file.path.ends_with(".js") || file.path == "assets/texts.js") continue;
    std::string text(file.bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      used.insert((*it)[1].str());
  }
  // Guards the loop below, which would pass without a single check if the pattern matched nothing.
  ASSERT_GT(used.size(), 150u);
  const std::string tables(pages::page_file("assets/texts.js"));
  for (const std::string& key : used) {
    // One row in the English table, one in the Russian.
    const std::string row = "\n    " + json::quoted(key) + ": ";
    std::size_t rows = 0;
    // Counts the rows that begin with this key across the whole file. One means that a language
    // lacks it, three that a table has it twice. Moving on by one character is enough, since each
    // row starts with its own newline.
    for (auto at = tables.find(row); at != std::string::npos; at = tables.find(row, at + 1)) ++rows;
    EXPECT_EQ(rows, 2u) << key;
  }
}

// One language's table in texts.js: each Chinese text with its words.
std::map<std::string, std::string> table_rows(std::string_view tables, std::string_view language) {
  // The same lookup by layout as table_keys, but keeping the words as well. An unknown language
  // gives an empty map.
  const std::string opening = "\n  " + std::string(language) + ": {";
  const std::size_t start = tables.find(opening);
  if (start == std::string_view::npos) return {};
  const std::string body(tables.substr(start, tables.find("\n  },", start) - start));
  std::map<std::string, std::string> rows;
  // Stricter than the pattern for keys alone: the value must be one double-quoted string ending in
  // a comma on the same row. A row of another shape is left out here though table_keys would still
  // list it.
  const std::regex row(R"re(\n    ("(?:[^"\\]|\\.)*"): ("(?:[^"\\]|\\.)*"),)re");
  for (std::sregex_iterator it(body.begin(), body.end(), row), last; it != last; ++it) {
    auto key = base::parse((*it)[1].str());
    auto value = base::parse((*it)[2].str());
    // Both halves must parse as strings. emplace keeps the first row when a key occurs twice.
    if (key && key->is_string() && value && value->is_string())
      rows.emplace(std::string(key->as_string()), std::string(value->as_string()));
  }
  return rows;
}

// What a player reads on the page (or in its open dialog) that is not in
// its language, cut short, or a refusal. `window.__foreign` holds the
// words of the other languages that must not show; `window.__latin` says
// that no Chinese may show either.
constexpr std::string_view kWordsWalk = R"js(
const shown = (e) => e.checkVisibility({ visibilityProperty: true, opacityProperty: true });
const scope = document.querySelector("dialog:modal") ?? document.body;
const foreign = new Set(window.__foreign);
// 简体中文 names itself on the language list in every language.
const chinese = (s) => /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/.test(s) && s !== "简体中文";
const read = [];
const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  const e = n.parentElement;
  if (!e || e.closest("script, style, option, pre") || !shown(e)) continue;
  const text = n.textContent.trim();
  if (text) read.push([named(e), text]);
}
for (const e of scope.querySelectorAll("[placeholder], [title], [aria-label]"))
  if (shown(e)) for (const a of ["placeholder", "title", "aria-label"]) if (e.getAttribute(a)) read.push([`${named(e)} ${a}`, e.getAttribute(a).trim()]);
for (const s of scope.querySelectorAll("select"))
  if (shown(s)) for (const o of s.options) read.push([`${named(s)} option`, o.textContent.trim()]);
const problems = [];
for (const [where, text] of read) {
  if (window.__latin && chinese(text)) problems.push(`${where} shows Chinese: ${text.slice(0, 60)}`);
  else if (foreign.has(text)) problems.push(`${where} shows another language's words: ${text.slice(0, 60)}`);
}
// A label wider than its box, and a drop-down whose choice does not fit.
const ink = document.createElement("canvas").getContext("2d");
for (const e of scope.querySelectorAll("*")) {
  if (!shown(e) || e.matches("pre, textarea, input, select, option, canvas, svg, img")) continue;
  const s = getComputedStyle(e);
  if (s.display === "inline" || ["auto", "scroll"].includes(s.overflowX)) continue;
  const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  if (own && e.scrollWidth > e.clientWidth + 1) problems.push(`${named(e)} is cut off (${e.scrollWidth} in ${e.clientWidth})`);
}
for (const e of scope.querySelectorAll("select:not([size]):not([multiple])")) {
  if (!shown(e) || !e.selectedOptions.length) continue;
  const s = getComputedStyle(e);
  ink.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  const wide = ink.measureText(e.selectedOptions[0].textContent).width;
  // A choice longer than the page's column is cut short on purpose (a path).
  if (wide > room + 1 && e.clientWidth < e.parentElement.clientWidth - 1)
    problems.push(`${named(e)} cuts its choice off (${Math.round(wide)} in ${Math.round(room)})`);
}
// A hint in an empty field that does not fit it.
for (const e of scope.querySelectorAll("input[placeholder], textarea[placeholder]")) {
  if (!shown(e) || e.value || e.matches("textarea")) continue;
  const s = getComputedStyle(e, "::placeholder");
  ink.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const room = e.clientWidth - parseFloat(getComputedStyle(e).paddingLeft) - parseFloat(getComputedStyle(e).paddingRight);
  const wide = ink.measureText(e.placeholder).width;
  if (wide > room + 1) problems.push(`${named(e)} cuts its hint off (${Math.round(wide)} in ${Math.round(room)})`);
}
// A field to type in says what goes in it where the player sees it.
for (const e of scope.querySelectorAll("textarea, input:not([type]), input[type=text], input[type=search], input[type=number], input[type=password], input[type=url]")) {
  if (!shown(e) || e.readOnly) continue;
  const labelled = [...(e.labels ?? [])].some((l) => shown(l) && l.textContent.trim());
  if (!labelled && !e.placeholder.trim()) problems.push(`${named(e)} does not say what goes in it`);
}
// The instance or world a page works on is not labelled with the page's
// name, which is a plural where the language has one.
const pages = new Set([...document.querySelectorAll("#tabs [data-page]")].map((tab) => tab.textContent.trim()));
for (const e of scope.querySelectorAll("select[name$=instance], select[name$=world], select[name=world-name], select[name=world-candidate]"))
  for (const l of e.labels ?? [])
    if (shown(l) && pages.has(l.textContent.trim())) problems.push(`${named(e)} is labelled with the page name ${l.textContent.trim()}`);
for (const e of scope.querySelectorAll(":is(h1, h2, .pane-head) + .status:empty"))
  if (shown(e) && e.offsetHeight > 0) problems.push(`${named(e)} leaves an empty line under its heading`);
for (const e of scope.querySelectorAll(".stack > :is(div, p, small):empty:not(.status)"))
  if (getComputedStyle(e).display !== "none") problems.push(`${named(e)} is empty and still adds a gap`);
for (const e of scope.querySelectorAll("h2, h3")) {
  const label = e.nextElementSibling?.querySelector("label");
  if (label && shown(label) && label.textContent.trim() === e.textContent.trim()) problems.push(`${named(label)} repeats the heading above it`);
}
for (const e of scope.querySelectorAll(".failed, [role=alert]"))
  if (shown(e) && e.textContent.trim()) problems.push(`${named(e)} says it failed: ${e.textContent.trim().slice(0, 80)}`);
return { checked: read.length, problems };
)js";

// A text that sends the player to a page (“实例”页) names that page as its
// tab reads in the same language.
TEST(PageTexts, ATextNamingAPageNamesItAsItsTabReads) {
  // Takes the page titles from the page modules, finds the table keys that mention one as
  // “title”页, and checks that each translation contains that page's tab name in the same language.
  const std::string_view tables = pages::page_file("assets/texts.js");
  const std::map<std::string, std::map<std::string, std::string>> words = {
      {"en", table_rows(tables, "en")}, {"ru", table_rows(tables, "ru")}};
  std::set<std::string> titles;
  // Matches a title line indented by exactly two spaces, so a title nested deeper in an object is
  // not taken for a page's name.
  const std::regex title(R"re(\n  title: "([^"]+)",)re");
  for (const auto& file : pages::page_set()) {
    if (!file.path.starts_with("assets/pages/")) continue;
    const std::string text(file.bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), title), end; it != end; ++it)
      titles.insert((*it)[1].str());
  }
  ASSERT_GT(titles.size(), 8u);
  std::size_t named = 0;
  for (const auto& [key, english] : words.at("en"))
    for (const std::string& page : titles) {
      // The curly quotes and the 页 after them are part of the search, so a title that merely
      // occurs as a word in a sentence does not count as a reference to the page.
      if (key.find("“" + page + "”页") == std::string::npos) continue;
      ++named;
      for (const auto& [language, table] : words) {
        const auto text = table.find(key);
        const auto tab = table.find(page);
        // Asserted because the next check reads the tab's words through this iterator.
        ASSERT_NE(tab, table.end()) << language << ": " << page;
        // For English, a key that mentions “实例”页 must contain the English row of 实例, letter for
        // letter. A translation that uses the singular or another word for the page fails.
        EXPECT_TRUE(text != table.end() && text->second.find(tab->second) != std::string::npos)
            << language << ": " << key << " should name the page " << tab->second;
      }
    }
  // Keeps the test from passing empty if the way of writing such references changes and the search
  // no longer finds them.
  EXPECT_GE(named, 3u);
}

// Each page in each language the launcher speaks, in the dark theme: what
// is shown is in the page's language, fits its box, keeps its contrast
// and says nothing failed. With KESTROVE_KEEP_CAPTURES set, each look is
// kept there as language-page.png for a developer to see.
TEST_F(PageLook, EveryPageReadsInEachLanguageInTheDarkTheme) {
  // Fourteen looks in three languages, 42 in all, in the dark theme. Each is read by the words,
  // layout and contrast walks, and the findings are reported together.
  const std::string log =
      "[12:00:01] [Render thread/INFO]: Setting user: Player\n"
      "[12:00:02] [Render thread/INFO]: Backend library: LWJGL version 3.3.1\n";
  fs::create_directories(data / "logs");
  // The log view is waited on until its text is not empty, so it needs a log beforehand. The file
  // carries the instance's id, inst.
  test_support::write_file(data / "logs" / "inst.log", log);
  const char* keep = std::getenv("KESTROVE_KEEP_CAPTURES");
  if (keep) fs::create_directories(keep);
  const std::string_view tables = pages::page_file("assets/texts.js");
  const auto english = table_rows(tables, "en");
  const auto russian = table_rows(tables, "ru");
  ASSERT_GT(english.size(), 400u);
  // The words of a language that show where another one is chosen: the
  // English or Russian words a Chinese page or the other table must not
  // show. A word the tables share is nobody's in particular.
  const auto foreign_to = [&](const std::string& language) {
    // For English the first loop adds nothing and the second adds the Russian words. For Chinese
    // both loops add theirs, leaving out a word that both tables translate alike.
    json::array words;
    for (const auto& [key, word] : english) {
      const auto other = russian.find(key);
      const bool own = language == "en" || (other != russian.end() && other->second == word);
      // Skips a word equal to its key, which belongs to the Chinese page too, and words of three
      // bytes or fewer. The size is in bytes: a two-letter Latin word is dropped, while two
      // Cyrillic letters take four bytes and stay.
      if (!own && word != key && word.size() > 3) words.emplace_back(word);
    }
    for (const auto& [key, word] : russian) {
      const auto other = english.find(key);
      const bool own = language == "ru" || (other != english.end() && other->second == word);
      if (!own && word != key && word.size() > 3) words.emplace_back(word);
    }
    return json::value(std::move(words));
  };
  // Each look by its tab, the control that opens it, and what it shows
  // once it read all it asks for.
  struct Look {
    // An empty opened means the page as its tab shows it; otherwise it is the control clicked
    // after the tab.
    std::string name, page, opened;
    std::vector<std::string> shown;
  };
  const std::vector<Look> looks = {
      {"instances", "instances", "", {"#instances-page .detail"}},
      {"new-instance",
       "instances",
       "[data-action='new-instance']",
       {"#new-instance select[name=version] option[value=\"1.20.1\"]"}},
      {"log", "instances", "[data-action='log']", {".log-frame pre.log:not(:empty)"}},
      {"accounts", "accounts", "", {"#accounts-page .rows"}},
      {"servers", "servers", "", {"input[name=address]"}},
      {"multiplayer", "multiplayer", "", {"#multiplayer-join"}},
      {"network", "network", "", {"#page input[name=skip_relay]"}},
      {"settings", "settings", "", {"#settings-form", "#java-path option:nth-child(2)"}},
      {"mods", "mods", "", {"#content-list"}},
      {"appearance", "appearance", "", {"#themes-area select"}},
      {"worlds", "worlds", "", {"#world-import", "#world-list .rows, #world-list p.muted"}},
      {"schematics", "schematics", "", {"#schematic-library #schematic-rows > *"}},
      {"cloud",
       "cloud",
       "",
       {"#cloud-device-state:not(:empty)", "#cloud-world-rows > *", "#cloud-snapshot-rows > *"}},
      {"assistant", "assistant", "", {"#assistant-ask"}}};
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    // Chosen once, before the language loop, and expected to stay through the language changes.
    choose_theme(window, "deep", "rgb(18, 29, 46)");
    std::vector<std::string> problems;
    for (const auto& [language, tab] : std::vector<std::pair<std::string, std::string>>{
             {"zh-CN", "设置"}, {"en", "Settings"}, {"ru", "Настройки"}}) {
      ASSERT_TRUE(test_support::save_language(window, language, tab)) << language;
      // These two globals are what the words walk reads. They are set again for each language and
      // must outlast the tab clicks, so the pages have to change without a reload. Only the
      // Chinese round allows Chinese text.
      ASSERT_TRUE(page_eval(window, "window.__foreign = " + json::compact(foreign_to(language)) +
                                        "; window.__latin = " +
                                        (language == "zh-CN" ? "false" : "true") + "; return 1;"));
      for (const auto& look : looks) {
        const std::string where = language + "/" + look.name;
        ASSERT_TRUE(click_on(window, "[data-page='" + look.page + "']")) << where;
        if (!look.opened.empty()) ASSERT_TRUE(click_on(window, look.opened)) << where;
        json::array shown;
        for (const auto& selector : look.shown) shown.emplace_back(selector);
        // A compact JSON array is also a JavaScript array, so it can be followed by every()
        // directly. All the selectors must match at the same moment, which matters for pages such
        // as cloud that fill three areas separately.
        ASSERT_TRUE(page_wait(window,
                              json::compact(json::value(std::move(shown))) +
                                  ".every((s) => document.querySelector(s))",
                              60s))
            << where;
        // The version chosen at first is the newest release, not a snapshot above it.
        if (look.name == "new-instance")
          EXPECT_EQ(
              page_eval(
                  window,
                  "return document.querySelector('#new-instance select[name=version]').value;")
                  .value_or(json::value()),
              json::value("1.20.1"))
              << where;
        // kNamed goes first again, as the words walk uses named without defining it.
        auto words = page_eval(window, std::string(kNamed) + std::string(kWordsWalk));
        ASSERT_TRUE(words) << where << ": " << words.error();
        if (const json::value* list = json::member(*words, "problems"); list && list->is_array())
          for (const auto& item : list->as_array())
            problems.push_back(where + ": " + std::string(item.as_string()));
        // A missing count is taken as 0, so a walk that read nothing is reported and not passed
        // over.
        if (json::number_member(*words, "checked").value_or(0) < 5)
          problems.push_back(where + ": too few texts read");
        for (auto& line : layout_problems(window, where, 3)) problems.push_back(line);
        for (auto& line : low_contrast(window, where)) problems.push_back(line);
        if (keep)
          EXPECT_TRUE(test_support::save_capture(
              window, fs::path(keep) / (language + "-" + look.name + ".png")));
        // Most looks open no dialog, hence the optional call; where one is open it must go before
        // the next tab is clicked, and the walks would otherwise stay inside it.
        ASSERT_TRUE(
            page_eval(window, "document.querySelector('dialog:modal')?.close(); return 1;"));
      }
    }
    std::string all;
    for (const auto& line : problems) all += line + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << all;
  });
  EXPECT_EQ(status, 0);
}
}  // namespace

}  // namespace window
