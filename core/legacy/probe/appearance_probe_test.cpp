// The legacy window's Touch Bar, theme and Dock rows driven through the
// windowless probe: its window "main" is a record with the Touch Bar
// controller over it, and the Dock a property list file written by
// plistutil.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using test_support::CoreLaunch;
using test_support::CoreProcess;

// What a script printed: the answers by number (calls in flight together
// may answer in any order) and the other lines (events and bars) in order.
struct Printed {
  std::map<std::size_t, std::string> answers;
  std::vector<std::string> lines;
};

// Sorts by prefix: a line that begins with a number member is an answer, and the rest keep their
// order. Bars and events carry no number, so their place relative to the answers is not kept.
Printed split(const std::vector<std::string>& out) {
  Printed printed;
  for (const std::string& line : out) {
    if (line.starts_with("{\"n\":")) {
      // The prefix is 5 characters long and stoul stops at the comma, so {"n":12,"ok":null} gives
      // 12.
      std::size_t n = std::stoul(line.substr(5));
      EXPECT_FALSE(printed.answers.contains(n)) << line;
      printed.answers[n] = line;
    } else {
      printed.lines.push_back(line);
    }
  }
  return printed;
}

// Each script call starts a new process over the same temporary home, so files left by one run are
// there for the next.
struct Probe {
  test_support::TempDir home;

  // Every line the probe printed for `lines`, in order.
  std::vector<std::string> script(const std::vector<std::string>& lines,
                                  std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {"--data-dir", (home / "data").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("script");
    CoreProcess process(KESTROVE_LEGACY_PROBE_EXE,
                        CoreLaunch{.args = args,
                                   .env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"HOME", home.path().string()},
                                           {"KESTROVE_PREVIEW_DATA_DIR", std::nullopt}},
                                   .working_dir = home.path()});
    for (const std::string& line : lines) EXPECT_TRUE(process.send(line)) << line;
    // The end of input tells the probe that no more lines follow; its output is then read to the
    // end before the wait for its exit.
    process.close_input();
    std::vector<std::string> out;
    while (auto line = process.read_line()) out.push_back(*line);
    EXPECT_EQ(process.wait(), 0) << process.error_output();
    return out;
  }
};

// Without a token the member is left out altogether, which is not the same as sending an empty
// text. Label and token pass through json::quoted, so the line breaks and control characters of
// the tests reach the probe escaped, within one script line.
std::string button(std::string_view action, std::string_view label, bool enabled = true,
                   bool primary = false, std::optional<std::string> token = std::nullopt) {
  std::string text = "{\"action\":" + json::quoted(action) + ",\"label\":" + json::quoted(label) +
                     ",\"enabled\":" + (enabled ? "true" : "false") +
                     ",\"primary\":" + (primary ? "true" : "false");
  if (token) text += ",\"token\":" + json::quoted(*token);
  return text + "}";
}

std::string update(const std::vector<std::string>& buttons) {
  std::string list = "[";
  // The list already holds its opening bracket, so a size above 1 means a button precedes and a
  // comma is due; no buttons give [].
  for (const std::string& b : buttons) list += (list.size() > 1 ? "," : "") + b;
  return R"({"call":"touch_bar_update","payload":{"buttons":)" + list + "]}}";
}

// The number n counts the script's call lines from 0; kBar, press and window lines take none. The
// value is raw JSON text, null for commands without a result.
std::string ok(std::size_t n, std::string_view value = "null") {
  return "{\"n\":" + std::to_string(n) + ",\"ok\":" + std::string(value) + "}";
}
std::string err(std::size_t n, std::string_view sentence) {
  return "{\"n\":" + std::to_string(n) + ",\"err\":" + json::quoted(sentence) + "}";
}
std::string args_error(std::size_t n, std::string_view key, std::string_view command,
                       std::string_view detail) {
  return err(n, "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                    "`: " + std::string(detail));
}

// The identifier ends in the item's place in the list, so it depends on position and not on the
// action: a new list uses the same identifiers again from 0.
std::string item(std::size_t index, std::string_view label, bool enabled, bool accent,
                 std::string_view symbol) {
  return "{\"identifier\":\"app.vantlock.launcher.touchbar." + std::to_string(index) +
         "\",\"label\":" + json::quoted(label) + ",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"accent\":" + (accent ? "true" : "false") + ",\"symbol\":" + json::quoted(symbol) + "}";
}
// Without a principal the member is the bare word null, not a quoted text. An empty list of items
// still gives a bar object, which is what the probe prints before a list has been accepted.
std::string bar(const std::vector<std::string>& items, std::optional<std::size_t> principal) {
  std::string identifiers, shown;
  for (std::size_t i = 0; i < items.size(); ++i) {
    identifiers += (i ? "," : "") + std::string("\"app.vantlock.launcher.touchbar.") +
                   std::to_string(i) + "\"";
    shown += (i ? "," : "") + items[i];
  }
  return "{\"bar\":{\"identifiers\":[" + identifiers + "],\"principal\":" +
         (principal ? "\"app.vantlock.launcher.touchbar." + std::to_string(*principal) + "\""
                    : std::string("null")) +
         ",\"items\":[" + shown + "]}}";
}
std::string press_event(std::string_view action, std::string_view token) {
  return "{\"event\":\"touch-bar-action\",\"payload\":{\"action\":" + json::quoted(action) +
         ",\"token\":" + json::quoted(token) + "}}";
}

// Asks the probe to print its present bar; the reply is a line without a number, so it is compared
// in order with the events.
constexpr const char* kBar = R"({"bar":null})";
std::string press(int index) {
  return "{\"press\":" + std::to_string(index) + "}";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr std::string_view kCount = "Touch Bar 最多显示五个快捷操作。";
// Covers a bad token as well as a bad label, as calls 10 and 11 in the first test show.
constexpr std::string_view kInvalid = "Touch Bar 按钮名称无效。";

TEST(LegacyTouchBar, RefusedListsAnswerTheirSentenceInOrderAndLeaveTheBarAlone) {
  Probe probe;
  const std::string ai = button("ai", "助手");
  const std::vector<std::string> six(6, ai);
  const std::vector<std::string> six_blank(6, button("ai", " "));
  // Sits exactly on the limits: a label of 24 characters (72 bytes in UTF-8) and a token of 4096
  // pass, while 25 and 4097 are refused. Blanks around a label's text are allowed and kept.
  const std::string first_accepted =
      update({button("launch", repeat("启", 24)),
              button("cloud", " 留白 ", true, false, std::string(4096, 't'))});
  // Calls 3 to 6 fail while the arguments are read, calls 7 to 11 on the content of a button that
  // reads well: a label too long, blank or with a line break, a token too long, and a token with
  // the control character U+0085.
  auto out = probe.script({
      update({}),
      kBar,  // no list was taken: no bar at all
      update(six),
      update(six_blank),  // the count is checked before the labels
      R"({"call":"touch_bar_update","payload":{"buttons":[{"action":"ai","enabled":true,"primary":false}]}})",
      R"({"call":"touch_bar_update","payload":{"buttons":[{"action":"ai","label":"a","enabled":true,"primary":false,"icon":"x"}]}})",
      update({button("play", "播放")}),
      R"({"call":"touch_bar_update","payload":{}})",
      update({ai, button("ai", repeat("启", 25))}),
      update({button("ai", "   ")}),
      update({button("ai", "a\nb")}),
      update({button("ai", "a", true, false, std::string(4097, 't'))}),
      update({button("ai", "a", true, false, "a\u0085b")}),
      kBar,
      first_accepted,
      update({}),
      update({ai, button("ai", "\t")}),
      kBar,
  });
  Printed printed = split(out);
  const std::string accepted = bar({item(0, repeat("启", 24), true, false, "play.fill"),
                                    item(1, " 留白 ", true, false, "icloud.and.arrow.up")},
                                   std::nullopt);
  EXPECT_EQ(printed.lines,
            (std::vector<std::string>{bar({}, std::nullopt), bar({}, std::nullopt), accepted}));
  std::map<std::size_t, std::string> expected = {
      {0, err(0, kCount)},
      {1, err(1, kCount)},
      {2, err(2, kCount)},
      {3, args_error(3, "buttons", "touch_bar_update", "missing member \"label\"")},
      {4, args_error(4, "buttons", "touch_bar_update",
                     "unknown member \"icon\", expected one of \"action\", \"label\", "
                     "\"enabled\", \"primary\", \"token\"")},
      {5, args_error(5, "buttons", "touch_bar_update",
                     "unknown action \"play\", expected one of the 26 names")},
      {6, args_error(6, "buttons", "touch_bar_update",
                     "command touch_bar_update missing required key buttons")},
      {12, ok(12)},
      {13, err(13, kCount)},
      {14, err(14, kInvalid)},
  };
  for (std::size_t n = 7; n <= 11; ++n) expected[n] = err(n, kInvalid);
  EXPECT_EQ(printed.answers, expected);
}

TEST(LegacyTouchBar, TheBarKeepsItsItemsAndMarksEveryPrimaryButTheLastIsPrincipal) {
  Probe probe;
  // The first two buttons are primary, so both items are accented, but there is one principal
  // place and the later of them, at index 1, takes it. The third is disabled and not primary, so
  // it gets neither mark.
  const std::string three =
      update({button("ai", "甲", true, true), button("settings", "乙", true, true),
              button("installed-launch", "丙", false)});
  // A shorter list in between and the same list sent twice show that each list replaces the last
  // one whole: no item or principal is carried over or doubled.
  auto out = probe.script({
      three,
      kBar,
      update({button("ai", "甲"), button("settings", "乙")}),
      kBar,
      three,
      three,
      kBar,
  });
  const std::string three_bar =
      bar({item(0, "甲", true, true, "sparkles"), item(1, "乙", true, true, "gearshape"),
           item(2, "丙", false, false, "play.fill")},
          1);
  Printed printed = split(out);
  EXPECT_EQ(
      printed.lines,
      (std::vector<std::string>{
          three_bar,
          bar({item(0, "甲", true, false, "sparkles"), item(1, "乙", true, false, "gearshape")},
              std::nullopt),
          three_bar,
      }));
  EXPECT_EQ(printed.answers,
            (std::map<std::size_t, std::string>{{0, ok(0)}, {1, ok(1)}, {2, ok(2)}, {3, ok(3)}}));
}

TEST(LegacyTouchBar, APressPassesTheGuardsInOrderAndReachesEveryPage) {
  Probe probe;
  // Each window line lifts one block as it sets the next, first the sheet, then the modal state,
  // then the lost key state, so a swallowed press has a single cause.
  auto out = probe.script({
      press(0),  // nothing to press yet
      update({button("launch", "启动", true, true, "inst-1"), button("settings", "设置", false),
              button("skins", "皮肤")}),
      press(0),
      press(1),  // disabled
      press(2),  // no token: the empty text
      R"({"window":{"sheet":true}})",
      press(0),
      R"({"window":{"sheet":false,"modal":true}})",
      press(0),
      R"({"window":{"modal":false,"key":false}})",
      press(0),
      R"({"window":{"key":true}})",
      press(0),
      update({button("dialog-close", "关闭", true, false, "d")}),
      press(2),  // resolved against the shorter list
      press(-1),
      press(0),
  });
  Printed printed = split(out);
  // Eleven presses give four events. The other seven are dropped without an answer or an error: no
  // list yet, a disabled button, a sheet, a modal window, a window that is not key, and the
  // indexes 2 and -1 outside a list of one.
  EXPECT_EQ(printed.lines, (std::vector<std::string>{
                               press_event("launch", "inst-1"),
                               press_event("skins", ""),
                               press_event("launch", "inst-1"),
                               press_event("dialog-close", "d"),
                           }));
  EXPECT_EQ(printed.answers, (std::map<std::size_t, std::string>{{0, ok(0)}, {1, ok(1)}}));
}

// With the option set to 3, the lists of three buttons cannot be built while the list of two can.
// A failure before the first accepted list must not block later ones, and a failure after it must
// keep the bar that was there.
TEST(LegacyTouchBar, ABarTheSystemCannotBuildAnswersItsSentenceAndALaterListStillWorks) {
  Probe probe;
  const std::string two = update({button("ai", "甲"), button("cloud", "乙")});
  auto out = probe.script(
      {
          update({button("ai", "甲"), button("cloud", "乙"), button("skins", "丙")}),
          R"({"window":{"key":true}})",  // the first is answered before the second goes
          two,
          kBar,
          update({button("ai", "丁"), button("cloud", "戊"), button("skins", "己")}),
          kBar,
          press(0),
      },
      {"--touch-bar-fails-at", "3"});
  const std::string two_bar = bar(
      {item(0, "甲", true, false, "sparkles"), item(1, "乙", true, false, "icloud.and.arrow.up")},
      std::nullopt);
  Printed printed = split(out);
  EXPECT_EQ(printed.lines, (std::vector<std::string>{two_bar, two_bar, press_event("ai", "")}));
  EXPECT_EQ(printed.answers, (std::map<std::size_t, std::string>{
                                 {0, err(0, "Touch Bar 暂时无法初始化。")},
                                 {1, ok(1)},
                                 {2, err(2, "Touch Bar 暂时无法初始化。")},
                             }));
}

TEST(LegacyThemeRows, ReadTheirCamelCaseKeysAndAnswerTheOperationsUnchanged) {
  Probe probe;
  // The sync below writes this same content, so both reads expect one text whether or not the sync
  // has finished.
  const std::string library = R"({"selected":"ore","themes":[]})";
  // theme_library ignores its payload, so extra members and no payload at all answer alike. A list
  // with wrong elements passes the argument reading and is refused by the operation itself,
  // whereas an object in its place is refused as an argument. Call 6 shows that keep_assets is not
  // taken for keepAssets, and call 8 has an id that reads well but no stored image.
  auto out = probe.script({
      R"({"call":"theme_library","payload":{"selected":"x","anything":[1]}})",
      R"({"call":"theme_sync_library","payload":{"selected":"ore","themes":[]}})",
      R"({"call":"theme_sync_library","payload":{"selected":"ore","themes":[1,"two"]}})",
      R"({"call":"theme_sync_library","payload":{"selected":"ore","themes":{}}})",
      R"({"call":"theme_sync_library","payload":{"themes":[]}})",
      R"({"call":"theme_background_import","payload":{"image":"data:image/jpeg;base64,AA=="}})",
      R"({"call":"theme_background_import","payload":{"image":"x","keep_assets":[]}})",
      R"({"call":"theme_background_image","payload":{}})",
      R"({"call":"theme_background_image","payload":{"id":"bg-)" + std::string(64, 'a') + "\"}}",
      R"({"call":"theme_library"})",
  });
  Printed printed = split(out);
  // Starts with ten empty texts, so a call without an answer fails its comparison instead of
  // reading past the end; numbers from 10 up are ignored.
  std::vector<std::string> answers(10);
  for (auto& [n, line] : printed.answers)
    if (n < answers.size()) answers[n] = line;
  EXPECT_EQ(answers[0], ok(0, library));
  EXPECT_EQ(answers[1], ok(1));
  EXPECT_EQ(answers[2], err(2, "主题标识或版本无效"));
  EXPECT_EQ(answers[3],
            args_error(3, "themes", "theme_sync_library", "invalid type: expected a list"));
  EXPECT_EQ(answers[4], args_error(4, "selected", "theme_sync_library",
                                   "command theme_sync_library missing required key selected"));
  EXPECT_EQ(answers[5],
            args_error(5, "keepAssets", "theme_background_import",
                       "command theme_background_import missing required key keepAssets"));
  EXPECT_EQ(answers[6],
            args_error(6, "keepAssets", "theme_background_import",
                       "command theme_background_import missing required key keepAssets"));
  EXPECT_EQ(answers[7], args_error(7, "id", "theme_background_image",
                                   "command theme_background_image missing required key id"));
  EXPECT_EQ(answers[8], err(8, "背景图片已丢失，请重新上传。"));
  EXPECT_EQ(answers[9], ok(9, library));
}

// The Dock kept in a binary property list (written by plistutil from XML)
// and a bundle given by its executable.
class LegacyDockRepair : public ::testing::Test {
 protected:
  // Goes through XML because plistutil turns it into the binary form, so the tool has to be
  // installed for these tests. The helper returns void, as ASSERT_EQ requires.
  void write_domain(const std::string& tiles) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>persistent-apps</key><array>" +
        tiles + "</array></dict></plist>\n";
    test_support::write_file(probe.home / "domain.xml", xml);
    test_support::ToolRun run =
        test_support::run_tool({"plistutil", "-i", (probe.home / "domain.xml").string(), "-o",
                                domain().string(), "-f", "bin"});
    ASSERT_EQ(run.status, 0) << run.errors;
  }
  // The texts are placed into the XML unescaped, so they must not hold an ampersand or an angle
  // bracket.
  static std::string tile(const std::string& id, const std::string& label, const std::string& url) {
    return "<dict><key>tile-data</key><dict><key>bundle-identifier</key><string>" + id +
           "</string><key>file-label</key><string>" + label +
           "</string><key>file-data</key><dict><key>_CFURLString</key><string>" + url +
           "</string></dict></dict></dict>";
  }
  fs::path domain() const { return probe.home / "dock.plist"; }
  // Follows the XDG_CONFIG_HOME that script() sets; the directory is not there until a backup is
  // made, as the last test checks.
  fs::path backups() const {
    return probe.home / "config" / "app.vantlock.launcher" / "branding-backups";
  }
  // Sends the same call as often as runs says, within one process. The payload member x is no
  // argument of the command and is passed over.
  std::vector<std::string> repair(std::vector<std::string> options, std::size_t runs = 1) {
    std::vector<std::string> lines(runs,
                                   R"({"call":"repair_macos_dock_branding","payload":{"x":1}})");
    return probe.script(lines, std::move(options));
  }

  Probe probe;
};

TEST_F(LegacyDockRepair, RewritesOldTilesAfterABackupAndAnswersInItsKeyOrder) {
  write_domain(tile("app.vantlock.launcher", "Vantlock", "file:///Applications/Vantlock.app/") +
               tile("com.example.other", "Other", "file:///Applications/Other.app/"));
  // The bundle is the .app directory above the executable, and the blank in its parent's name must
  // come back as %20 in the tile's URL.
  const std::vector<std::string> stand_ins = {
      "--dock-prefs", domain().string(), "--bundle-exe",
      "/Applications/Kestrove Launcher/Kestrove.app/Contents/MacOS/vantlock"};
  // Two at once: the second waits for the first and finds nothing left to do.
  auto out = repair(stand_ins, 2);
  ASSERT_EQ(out.size(), 2u);
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(backups())) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  // Either call may be the one that does the work, so the answers are compared without their
  // numbers and in no order. Both match 1 tile, but only one changes it and names a backup.
  std::multiset<std::string> bodies;
  for (const std::string& line : out) bodies.insert(line.substr(line.find(",\"ok\":")));
  EXPECT_EQ(bodies, (std::multiset<std::string>{
                        R"(,"ok":{"status":"updated","matched":1,"changed":1,"backup_path":)" +
                            json::quoted(written[0].string()) + R"(,"needs_dock_reload":true}})",
                        R"(,"ok":{"status":"unchanged","matched":1,"changed":0,"backup_path":)"
                        R"(null,"needs_dock_reload":false}})"}));
  test_support::ToolRun xml =
      test_support::run_tool({"plistutil", "-i", domain().string(), "-f", "xml"});
  EXPECT_NE(xml.output.find("file:///Applications/Kestrove%20Launcher/Kestrove.app/"),
            std::string::npos)
      << xml.output;
  EXPECT_NE(xml.output.find("file:///Applications/Other.app/"), std::string::npos);
}

TEST_F(LegacyDockRepair, AForeignOrMountedBundleOrNoStandInTouchesNothing) {
  // Holds an old tile that an accepted bundle would have rewritten, so only the check of the
  // bundle can keep the file unchanged.
  write_domain(tile("app.vantlock.launcher", "Vantlock", "file:///Applications/Vantlock.app/"));
  const std::string before = test_support::read_file(domain());
  const std::string foreign =
      R"({"status":"not-product-app-bundle","matched":0,"changed":0,"backup_path":null,)"
      R"("needs_dock_reload":false})";
  // One reason each: an executable on a mounted volume, another bundle identifier, a bundle
  // directory with a different name, and no Dock given at all.
  const std::vector<std::vector<std::string>> cases = {
      {"--dock-prefs", domain().string(), "--bundle-exe",
       "/Volumes/Kestrove/Kestrove.app/Contents/MacOS/vantlock"},
      {"--dock-prefs", domain().string(), "--bundle-exe",
       "/Applications/Kestrove.app/Contents/MacOS/vantlock", "--bundle-id", "com.example.other"},
      {"--dock-prefs", domain().string(), "--bundle-exe",
       "/Applications/Kestrove 2.app/Contents/MacOS/vantlock"},
      {},  // this system's own Dock: none
  };
  for (const auto& options : cases) {
    // back() on an empty vector is undefined, so the case without options has a label of its own.
    EXPECT_EQ(repair(options), (std::vector<std::string>{ok(0, foreign)}))
        << (options.empty() ? "no stand-in" : options.back());
  }
  EXPECT_EQ(test_support::read_file(domain()), before);
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
