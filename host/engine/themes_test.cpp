// The host's themes and backgrounds beside the core's: every way the two
// sides differ, each case run on both (the real core over its protocol, the
// host through host-probe), then the host's own library operations.

#include "host/engine/themes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "tests/support/core_process.h"
#include "tests/support/core_session.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::jpeg_data_url;
using test_support::make_jpeg;
using test_support::parse_json;
using test_support::read_file;
using test_support::result_of;
using test_support::write_file;

// The core answers with this one sentence for a picture of 262145 bytes and for one 1601 pixels
// wide. The host has a sentence for each, and uses kHostPictureSize for bytes it cannot read as a
// JPEG too.
constexpr std::string_view kCorePictureTooLarge =
    "背景图片最多 1600×1200 像素、256 KB，请重新选择。";
constexpr std::string_view kHostPictureSize = "背景图片最多 1600×1200 像素，请重新选择";
constexpr std::string_view kFraming = "背景 JPEG 格式无效";
constexpr std::string_view kHostIdTaken = "自定义主题标识重复或覆盖了内置主题";

// A copy of the first built-in theme under another id. The rest of it is valid, so a case that
// changes one member is refused for that member alone.
json::value theme(std::string_view id = "mine") {
  json::value made = accounts::themes::builtins().at(0);
  made.as_object()["id"] = id;
  return made;
}
json::value theme_with(std::string_view key, json::value value, std::string_view id = "mine") {
  json::value made = theme(id);
  made.as_object()[key] = std::move(value);
  return made;
}
json::value theme_colours(json::value colours) {
  return theme_with("colors", std::move(colours));
}
// Has the form of a picture id, "bg-" and 64 digits, but the digits are one repeated character
// rather than the digest of a picture.
std::string picture_id(char digit) {
  return "bg-" + std::string(64, digit);
}
// Overlay and blur are JSON values, not doubles, so a case decides whether a number goes out whole
// (8) or with a fraction (0.8).
json::value page(json::value overlay, json::value blur, std::string image = picture_id('a')) {
  return json::object{{"image", image}, {"overlay", overlay}, {"blur", blur}};
}
// The arguments of theme_sync_library. `selected` is a JSON value so that a case can also send
// something that is not text, such as 1.
json::value sync_of(json::array themes, json::value selected = "mine") {
  return json::object{{"selected", selected}, {"themes", std::move(themes)}};
}
json::value import_of(const std::string& jpeg, json::array keep = {}) {
  return json::object{{"image", jpeg_data_url(jpeg)}, {"keep_assets", std::move(keep)}};
}

// A JPEG start marker, one segment and an end marker, by hand.
std::string segment(unsigned char marker, std::string_view body) {
  // The length is written high byte first and counts its own two bytes: the nine bytes of kFrame
  // give 9 + 2 = 11, stored as 00 0b.
  std::string out = "\xff";
  out.push_back(static_cast<char>(marker));
  out.push_back(static_cast<char>((body.size() + 2) >> 8));
  out.push_back(static_cast<char>((body.size() + 2) & 0xff));
  return out.append(body);
}
// The length 9 is given because the literal holds zero bytes; without it the string would end at
// the first of them.
const std::string kFrame = std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9);
const std::string kApp = segment(0xe0, "JFIF0123");
const std::string kEnd = std::string(8, '\0') + "\xff\xd9";

// The outcome of one command routed by the host's service in host-probe.
json::value host_answer(const fs::path& data, std::string_view command,
                        const json::value& arguments) {
  // Each call starts a new probe process, so nothing held in memory passes from one case to the
  // next; only the files under `data` do.
  test_support::CoreLaunch launch{
      {"--data-dir", data.string(), "--core", KESTROVE_CORE_EXE, "script"}, {}, {}};
  test_support::CoreProcess probe(KESTROVE_HOST_PROBE_EXE, launch);
  probe.send(json::compact(
      json::object{{"id", 1}, {"op", "invoke"}, {"command", command}, {"arguments", arguments}}));
  // The input is closed after the single operation, so the probe has nothing more to wait for and
  // can end once it has answered.
  probe.close_input();
  auto frame = probe.read_frame();
  probe.wait();
  // Null stands for "no usable answer". Real answers are objects, so a probe that died shows up as
  // a mismatch in the caller's comparison.
  if (!frame || !frame->is_object()) return nullptr;
  // The id belongs to the transport. Without it the frame can be compared with what result_of and
  // error_of build.
  frame->as_object().erase("id");
  return *frame;
}

// One command with the answer expected from each side. `setup` prepares the data directory before
// the command, and `after` looks at what the command left there; both are optional and run once
// for each side.
struct SideCase {
  const char* what;
  std::string command;
  json::value arguments;
  json::value core;
  json::value host;
  std::function<void(const fs::path& data)> setup = nullptr;
  std::function<void(const fs::path& data, bool host)> after = nullptr;
};

class TwoSides : public ::testing::Test {
 protected:
  // Runs every case on the core first and then on the host, each in its own data directory. The
  // core is one process for the whole list, so its files are cleared between cases while it keeps
  // running.
  void run(const std::vector<SideCase>& cases) {
    core.start();
    for (const SideCase& c : cases) {
      SCOPED_TRACE(c.what);
      for (bool host : {false, true}) {
        const fs::path data = host ? host_data : core.data();
        fs::remove_all(data / "themes");
        // Cleared separately: when a case has made the background folder a link to this directory,
        // remove_all above deletes the link and leaves what it points to.
        fs::remove_all(outside.path());
        fs::create_directories(outside.path());
        if (c.setup) c.setup(data);
        json::value answer =
            host ? host_answer(data, c.command, c.arguments) : core.ask(c.command, c.arguments);
        // An expectation rather than an assertion, so one wrong answer does not hide the results
        // of the later cases.
        EXPECT_EQ(answer, host ? c.host : c.core) << (host ? "host" : "core");
        if (c.after) c.after(data, host);
      }
    }
  }
  test_support::CoreSession core{KESTROVE_CORE_EXE};
  test_support::TempDir host_home;
  // Must stay below host_home: members are initialised in the order of their declaration, and this
  // path is built from it.
  fs::path host_data = host_home / "data";
  test_support::TempDir outside;
};

TEST_F(TwoSides, ThemesAreCheckedByEachSidesRules) {
  json::object eleven;
  // The names p0 to p10 are unknown pages as well. The core still answers about the number, which
  // shows that it counts the backgrounds before it looks at their names.
  for (int i = 0; i < 11; ++i) eleven["p" + std::to_string(i)] = page(0.8, 0);
  json::value no_muted = theme();
  no_muted.as_object()["colors"].as_object().erase("muted");
  const json::string long_name(std::string(41, 'n'));
  // Cases with two faults pin the order of the checks. With a built-in id first and a radius of 25
  // second, the core names the radius, so it validates the later theme before it refuses the id;
  // the host names the id. The host also accepts 1.0 as the version and drops the entry 7, where
  // the core refuses both, while the core alone accepts one id twice.
  run({
      {"schemaVersion 1.0", "theme_sync_library", sync_of({theme_with("schemaVersion", 1.0)}),
       error_of(accounts::themes::kIdOrVersionInvalid), result_of(nullptr)},
      {"name of 41 characters", "theme_sync_library", sync_of({theme_with("name", long_name)}),
       error_of("主题名称或作者过长或包含控制字符"), error_of("主题名称或作者无效")},
      {"author with a tab", "theme_sync_library", sync_of({theme_with("author", "a\tb")}),
       error_of("主题名称或作者过长或包含控制字符"), error_of("主题名称或作者不能包含控制字符")},
      {"colors a list", "theme_sync_library", sync_of({theme_colours(json::array{})}),
       error_of("主题颜色缺失"), error_of("主题配色缺失")},
      {"muted missing", "theme_sync_library", sync_of({no_muted}), error_of("主题颜色缺失"),
       error_of(accounts::themes::kColourMalformed)},
      {"backgrounds null", "theme_sync_library", sync_of({theme_with("backgrounds", nullptr)}),
       error_of("页面背景配置无效"), error_of("页面背景配置无效")},
      {"eleven backgrounds", "theme_sync_library", sync_of({theme_with("backgrounds", eleven)}),
       error_of("页面背景数量无效"), error_of("页面背景配置无效")},
      {"page profile", "theme_sync_library",
       sync_of({theme_with("backgrounds", {{"profile", page(0.8, 0)}})}),
       error_of("主题包含未知页面背景"), error_of("页面背景或素材标识无效")},
      {"image not an id", "theme_sync_library",
       sync_of({theme_with("backgrounds", {{"home", page(0.8, 0, "bg-1")}})}),
       error_of("背景素材标识无效，请重新上传图片。"), error_of("页面背景或素材标识无效")},
      {"overlay 0.96", "theme_sync_library",
       sync_of({theme_with("backgrounds", {{"home", page(0.96, 0)}})}),
       error_of("背景遮罩须在 75%–95% 之间。"), error_of("页面背景的遮罩或模糊无效")},
      {"blur 17", "theme_sync_library",
       sync_of({theme_with("backgrounds", {{"home", page(0.8, 17)}})}),
       error_of("背景模糊须在 0–16 之间。"), error_of("页面背景的遮罩或模糊无效")},
      {"one id twice", "theme_sync_library", sync_of({theme(), theme()}), result_of(nullptr),
       error_of(kHostIdTaken)},
      {"a built-in id", "theme_sync_library", sync_of({theme("moss")}, "moss"),
       error_of("自定义主题不能覆盖内置主题"), error_of(kHostIdTaken)},
      {"a built-in id, then an invalid theme", "theme_sync_library",
       sync_of({theme("moss"), theme_with("radius", 25)}, "moss"),
       error_of(accounts::themes::kRadiusInvalid), error_of(kHostIdTaken)},
      {"an entry that is not a theme", "theme_sync_library", sync_of({7, theme()}),
       error_of(accounts::themes::kIdOrVersionInvalid), result_of(nullptr)},
      {"selected not text", "theme_sync_library", sync_of({}, 1),
       error_of("Invalid or missing argument: selected"),
       error_of(accounts::themes::kSelectedMissing)},
  });
}

TEST_F(TwoSides, TheLibraryFileIsReadStrictlyByTheCoreAndLaxlyByTheHost) {
  // Returns a setup step that writes `text` as the library file. The text is captured by value
  // because the step runs later, inside run(), when this call's parameter is gone.
  auto stored = [](std::string text) {
    return [text](const fs::path& data) { write_file(accounts::themes::library_path(data), text); };
  };
  // The host answers with the normalised theme rather than the stored text, so the expected value
  // is passed through the same validation.
  const json::value normal = accounts::themes::validate(theme()).value();
  const std::string valid = json::compact(theme());
  // The host fills gaps instead of failing: a missing `selected` becomes null, missing `themes` an
  // empty list, the number 7 is dropped from the list, and of two `selected` members the last,
  // "b", counts.
  run({
      {"no selected", "theme_library", json::object(),
       error_of(accounts::themes::kLibraryMalformed),
       result_of(parse_json(R"({"selected": null, "themes": []})")), stored(R"({"themes": []})")},
      {"no themes", "theme_library", json::object(), error_of(accounts::themes::kLibraryMalformed),
       result_of(parse_json(R"({"selected": "ore", "themes": []})")),
       stored(R"({"selected": "ore"})")},
      {"a theme entry that is a number", "theme_library", json::object(),
       error_of(accounts::themes::kIdOrVersionInvalid),
       result_of(json::object{{"selected", "mine"}, {"themes", {normal}}}),
       stored(R"({"selected": "mine", "themes": [7, )" + valid + "]}")},
      {"a member twice", "theme_library", json::object(),
       error_of(accounts::themes::kLibraryMalformed),
       result_of(parse_json(R"({"selected": "b", "themes": []})")),
       stored(R"({"selected": "a", "selected": "b", "themes": []})")},
  });
}

TEST_F(TwoSides, WrittenLibrariesTakeEachSidesFormAndReadOnTheOther) {
  json::value named = theme_with("name", "a<b&c>");
  // Blur 8 and radius 16 are whole and overlay 0.8 is not, so the written files show how each side
  // treats both kinds of number.
  named.as_object()["backgrounds"] = {{"home", page(0.8, 8)}};
  const json::value normal = accounts::themes::validate(named).value();
  const json::value document = json::object{{"selected", "mine"}, {"themes", {normal}}};
  // Indexed by the `host` flag: 0 is the core's file and 1 the host's. The texts are kept because
  // both are needed together after the run.
  std::string written[2];
  run({{"a theme with markup and whole numbers", "theme_sync_library", sync_of({named}),
        result_of(nullptr), result_of(nullptr), nullptr, [&](const fs::path& data, bool host) {
          written[host] = read_file(accounts::themes::library_path(data));
        }}});
  // The core indents by two spaces, keeps ".0" on whole doubles and leaves markup characters as
  // they are.
  EXPECT_EQ(written[0], json::pretty(document, 2));
  EXPECT_NE(written[0].find("\"radius\": 16.0"), std::string::npos);
  EXPECT_NE(written[0].find("a<b&c>"), std::string::npos);
  // The host writes one line with the members in name order, gives 16.0 as 16, and escapes the
  // three markup characters. The comparison is on the exact text, so a change in order or spacing
  // fails here.
  EXPECT_EQ(
      written[1],
      R"({"selected":"mine","themes":[{"author":"Vantlock","backgrounds":{"home":{"blur":8,"image":")" +
          picture_id('a') +
          R"(","overlay":0.8}},"colors":{"accent":"#3459d6","background":"#f3f5f8","border":"#d6dee9","muted":"#536278","onAccent":"#ffffff","sidebar":"#e9edf3","surface":"#ffffff","text":"#17253b"},"id":"mine","name":"a\u003cb\u0026c\u003e","radius":16,"schemaVersion":1}]})");
  // Each side answers the same library from the other's file.
  write_file(accounts::themes::library_path(core.data()), written[1]);
  // Reading undoes the differences in form: the escaped name and the integer 16 lead to the same
  // document as the core's own file.
  EXPECT_EQ(core.ask("theme_library"), result_of(document));
  write_file(accounts::themes::library_path(host_data), written[0]);
  // The same check the other way round, with the core's indented text read by a new host process.
  EXPECT_EQ(host_answer(host_data, "theme_library", json::object()), result_of(document));
}

TEST_F(TwoSides, PicturesAreCheckedAndStoredByEachSidesRules) {
  const std::string small = make_jpeg({.width = 40, .height = 30});
  const std::string small_id = accounts::themes::theme_backgrounds::picture_id(small);
  // Width and height are exactly at the limit and the size is one byte over 256 × 1024 = 262144,
  // so only the byte count can be the reason for refusal.
  const std::string too_large = make_jpeg({.width = 1600, .height = 1200, .exact_bytes = 262145});
  // The PNG signature followed by zeros. jpeg_data_url still labels it as a JPEG, so the refusal
  // has to come from the bytes and not from the label.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(64, '\0');
  // cjpeg's APP0 segment ends at byte 20.
  std::string stray = small;
  // Guards the offset used next: two bytes of start marker, two of APP0 marker and a length of
  // 0x10 = 16 add up to 20. If the encoder wrote another header, the byte would land inside a
  // segment and the case would test something else.
  ASSERT_EQ(stray.substr(2, 4), std::string("\xff\xe0\x00\x10", 4));
  stray.insert(20, "x");
  json::array eleven;
  // The same id eleven times: repeats count towards the length of the list, and both sides refuse
  // it with their "too large" sentence.
  for (int i = 0; i < 11; ++i) eleven.emplace_back(picture_id('a'));
  auto folder_of = [](const fs::path& data) {
    return accounts::themes::theme_backgrounds::folder(data);
  };
  // 64 MiB of pictures nothing refers to, and the new one stored already.
  auto full_with_target = [&](const fs::path& data) {
    // Four files of 16 MiB each make the 64 MiB.
    for (char digit : {'1', '2', '3', '4'}) {
      fs::create_directories(folder_of(data));
      // resize_file needs an existing file, so the comma expression first creates an empty one and
      // then yields its path. Growing a file this way writes no data, which keeps the setup quick.
      fs::resize_file((write_file(folder_of(data) / (picture_id(digit) + ".jpg"), ""),
                       folder_of(data) / (picture_id(digit) + ".jpg")),
                      16 << 20);
    }
    // The picture about to be imported is put in place too, so the import has nothing new to
    // store.
    write_file(folder_of(data) / (small_id + ".jpg"), small);
  };
  // One file of 64 MiB whose name only looks like a picture's at its end. The core removes it to
  // make room, while the host counts its size, leaves it alone and reports the folder as full.
  auto doubled_suffix = [&](const fs::path& data) {
    fs::create_directories(folder_of(data));
    write_file(folder_of(data) / (picture_id('5') + ".jpg.jpg"), "");
    fs::resize_file(folder_of(data) / (picture_id('5') + ".jpg.jpg"), 64 << 20);
  };
  // Makes the background folder a link to a directory outside the data directory. The parent has
  // to exist before the link can be made, and the picture is stored behind the link so that the
  // image command has something to find.
  auto linked_outside = [&](const fs::path& data) {
    fs::create_directories(data / "themes");
    fs::create_directory_symlink(outside.path(), folder_of(data));
    write_file(outside / (small_id + ".jpg"), small);
  };
  const std::string outside_text = "背景目录不能指向启动器目录之外";
  // Exactly at all three limits, 1600 wide, 1200 high and 262144 bytes: the limits themselves are
  // still allowed.
  const std::string largest = make_jpeg({.width = 1600, .height = 1200, .exact_bytes = 262144});
  const std::string progressive = make_jpeg({.width = 1600, .height = 900, .progressive = true});
  // Broken JPEG structure gets the framing sentence from the core and the picture-size sentence
  // from the host. A case with no setup starts without a themes folder, so an import that succeeds
  // there also had to create it.
  run({
      {"1600x1200 in 262144 bytes", "theme_background_import", import_of(largest),
       result_of(json::string(accounts::themes::theme_backgrounds::picture_id(largest))),
       result_of(json::string(accounts::themes::theme_backgrounds::picture_id(largest)))},
      {"progressive", "theme_background_import", import_of(progressive),
       result_of(json::string(accounts::themes::theme_backgrounds::picture_id(progressive))),
       result_of(json::string(accounts::themes::theme_backgrounds::picture_id(progressive)))},
      {"eleven kept ids", "theme_background_import", import_of(small, eleven),
       error_of("背景图片过大，请选择较小图片。"), error_of("背景图片过大，请选择较小图片")},
      {"262145 bytes", "theme_background_import", import_of(too_large),
       error_of(kCorePictureTooLarge), error_of("背景图片最多为 256 KB")},
      {"1601 wide", "theme_background_import", import_of(make_jpeg({.width = 1601, .height = 8})),
       error_of(kCorePictureTooLarge), error_of(kHostPictureSize)},
      {"a PNG behind the JPEG prefix", "theme_background_import", import_of(png),
       error_of(kFraming), error_of(kHostPictureSize)},
      {"only a C3 frame", "theme_background_import",
       import_of("\xff\xd8" + kApp + segment(0xc3, kFrame) + kEnd), error_of(kFraming),
       error_of(kHostPictureSize)},
      {"no start marker", "theme_background_import", import_of(kApp + segment(0xc0, kFrame) + kEnd),
       error_of(kFraming), error_of(kHostPictureSize)},
      {"a stray byte between segments", "theme_background_import", import_of(stray),
       error_of(kFraming), error_of(kHostPictureSize)},
      {"a length past the end", "theme_background_import",
       import_of("\xff\xd8" + kApp + "\xff\xc0\x40\x00" + kFrame), error_of(kFraming),
       error_of(kHostPictureSize)},
      {"a picture lost",
       "theme_background_image",
       {{"id", picture_id('9')}},
       error_of("背景图片已丢失，请重新上传。"),
       error_of("背景图片已丢失，请重新上传")},
      {"stored already in a full folder", "theme_background_import", import_of(small),
       result_of(json::string(small_id)), result_of(json::string(small_id)), full_with_target,
       [&](const fs::path& data, bool host) {
         // The core prunes before it looks; the host answers first.
         EXPECT_EQ(fs::exists(folder_of(data) / (picture_id('1') + ".jpg")), host);
         // Removing one file of 16 MiB leaves about 48 MiB, which is room enough, so the core
         // stops there and the second picture stays on both sides.
         EXPECT_TRUE(fs::exists(folder_of(data) / (picture_id('2') + ".jpg")));
       }},
      {"a doubled suffix", "theme_background_import", import_of(small),
       result_of(json::string(small_id)),
       error_of("背景素材空间已满，请先移除不再使用的自定义主题"), doubled_suffix,
       [&](const fs::path& data, bool host) {
         // Gone on the core's side, still there on the host's, in line with the two answers above.
         EXPECT_EQ(fs::exists(folder_of(data) / (picture_id('5') + ".jpg.jpg")), host);
       }},
      {"a folder linked outside, import", "theme_background_import", import_of(small),
       result_of(json::string(small_id)), error_of(outside_text), linked_outside},
      {"a folder linked outside, image",
       "theme_background_image",
       {{"id", small_id}},
       result_of(json::string(jpeg_data_url(small))),
       error_of(outside_text),
       linked_outside},
      {"the target a folder", "theme_background_import", import_of(small),
       result_of(json::string(small_id)), error_of("背景目标不是普通文件"),
       [&](const fs::path& data) {
         // An empty folder takes the very name the picture would be stored under. The core still
         // answers with the id; the host insists on a regular file.
         fs::create_directories(folder_of(data) / (small_id + ".jpg"));
       }},
  });
}

// One host-probe script, fed one operation at a time.
class ProbeScript {
 public:
  // Unlike host_answer, this keeps one probe alive, so an open dialog, a running core and the
  // counters carry over from one operation to the next.
  explicit ProbeScript(const fs::path& data)
      : probe_(KESTROVE_HOST_PROBE_EXE,
               {{"--data-dir", data.string(), "--core", KESTROVE_CORE_EXE, "script"}, {}, {}}) {}
  ~ProbeScript() {
    // The input is closed before the wait, because the probe goes on taking operations while it is
    // open; waiting first could block for good.
    probe_.close_input();
    probe_.wait();
  }
  // The answer line of one operation, without its id; events are passed over.
  json::value run(json::object operation) {
    // Ids count up from 1, which ties each answer to its operation.
    operation["id"] = ++last_;
    probe_.send(json::compact(operation));
    while (auto frame = probe_.read_frame()) {
      if (at(*frame, "id") != last_) continue;
      frame->as_object().erase("id");
      return *frame;
    }
    // The output ended before an answer came. Null makes the caller's comparison fail instead of
    // leaving the test hanging.
    return nullptr;
  }
  json::value invoke(std::string_view command, json::value arguments) {
    return run({{"op", "invoke"}, {"command", command}, {"arguments", std::move(arguments)}});
  }
  json::value stats() { return at(run({{"op", "stats"}}), "result"); }

 private:
  test_support::CoreProcess probe_;
  int last_ = 0;
};

TEST(HostThemeRouting, OnlyTheLibraryWaitsForTheCoreAndTheRestStaysOnTheHost) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  const fs::path library = accounts::themes::library_path(data);
  ProbeScript script(data);
  const std::string jpeg = make_jpeg({.width = 32, .height = 32});
  const std::string id = accounts::themes::theme_backgrounds::picture_id(jpeg);
  const json::value selecting_deep = sync_of({}, "deep");
  // The two forms of one library differ only in layout, so the text of the file tells which side
  // wrote it.
  const std::string core_form = "{\n  \"selected\": \"deep\",\n  \"themes\": []\n}";
  const std::string host_form = R"({"selected":"deep","themes":[]})";

  // A running core with a page dialog open cannot be released: the new
  // library goes to the core, which writes its own form.
  ASSERT_EQ(at(script.run({{"op", "call"}, {"command", "__capabilities"}}), "result", "windowless"),
            true);
  script.run({{"op", "dialog"}, {"open", true}});
  EXPECT_EQ(script.invoke("theme_sync_library", selecting_deep), result_of(nullptr));
  EXPECT_EQ(read_file(library), core_form);
  // One, although both the direct call and the library write went to the core: the direct call is
  // not in this count.
  EXPECT_EQ(at(script.stats(), "compatibility_calls"), 1);

  // The other three are answered here although the core runs.
  EXPECT_EQ(script.invoke("theme_background_import",
                          {{"image", jpeg_data_url(jpeg)}, {"keepAssets", {id}}}),
            result_of(json::string(id)));
  EXPECT_EQ(script.invoke("theme_background_image", {{"id", id}}),
            result_of(json::string(jpeg_data_url(jpeg))));
  // The host reads here the file that the core wrote in its own form.
  EXPECT_EQ(at(script.invoke("theme_library", json::object()), "result", "selected"), "deep");
  // Without a kept-ids list the import keeps none, rather than failing.
  EXPECT_EQ(script.invoke("theme_background_import", {{"image", jpeg_data_url(jpeg)}}),
            result_of(json::string(id)));
  json::value counts = script.stats();
  EXPECT_EQ(at(counts, "compatibility_calls"), 1);
  // The four are two imports, one image and one library read. The other count is still 1, so none
  // of them reached the core.
  EXPECT_EQ(at(counts, "host_calls"), 4);
  // The core is still running, so the four were answered by the host by choice and not because
  // there was no core.
  EXPECT_NE(at(counts, "compatibility_process_pid"), 0);

  // Once the dialog is closed the idle core is released and the host writes.
  script.run({{"op", "dialog"}, {"open", false}});
  // The same arguments as before, so the layout of the file is all that can change.
  EXPECT_EQ(script.invoke("theme_sync_library", selecting_deep), result_of(nullptr));
  EXPECT_EQ(read_file(library), host_form);
  // A pid of 0 means that no core process is left: it was released before the host wrote.
  EXPECT_EQ(at(script.stats(), "compatibility_process_pid"), 0);
}

TEST(HostThemeImports, HostAndCoreImportingIntoOneFolderBothLeaveWholeFiles) {
  test_support::CoreSession core(KESTROVE_CORE_EXE);
  core.start();
  std::vector<std::string> by_core, by_host;
  for (unsigned i = 0; i < 8; ++i) {
    // Seeds 0 to 7 here and 100 to 107 for the host give sixteen different pictures, so no import
    // can find its file already stored by the other side.
    by_core.push_back(make_jpeg({.width = 300, .height = 200, .seed = i}));
    by_host.push_back(make_jpeg({.width = 300, .height = 200, .seed = 100 + i}));
  }
  // The requests are sent without waiting for answers, and the host's threads start straight
  // after, so the two sides can work in the folder at the same time.
  std::vector<int> requests;
  for (const std::string& jpeg : by_core)
    requests.push_back(core.send("theme_background_import", import_of(jpeg)));
  std::vector<std::thread> hosts;
  // Given its full size before the threads start. Each thread then writes only its own element and
  // the vector never moves, so no lock is needed.
  std::vector<Result<std::string>> host_ids(by_host.size());
  for (std::size_t i = 0; i < by_host.size(); ++i)
    hosts.emplace_back([&, i] {
      // Called in this process rather than through a probe. `i` is captured by value, since the
      // loop goes on changing it while the thread runs.
      host_ids[i] = engine::ImportBackground(core.data(), jpeg_data_url(by_host[i]), {});
    });
  // Joined before host_ids is read below; until then the elements may still be being written.
  for (auto& thread : hosts) thread.join();
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(test_support::outcome(core.response(requests[i])),
              result_of(json::string(accounts::themes::theme_backgrounds::picture_id(by_core[i]))));
  for (std::size_t i = 0; i < by_host.size(); ++i)
    EXPECT_EQ(host_ids[i], accounts::themes::theme_backgrounds::picture_id(by_host[i]));
  // Every file holds the picture its name is the digest of, and no
  // temporary file stayed behind.
  std::size_t files = 0;
  for (const auto& entry :
       fs::directory_iterator(accounts::themes::theme_backgrounds::folder(core.data()))) {
    ++files;
    const std::string name = entry.path().filename().string();
    // A half-written picture would have another digest, and a temporary file another name, so this
    // one comparison catches both.
    EXPECT_EQ(name,
              accounts::themes::theme_backgrounds::picture_id(read_file(entry.path())) + ".jpg");
  }
  // Eight and eight make sixteen files: none is missing and none is left over.
  EXPECT_EQ(files, by_core.size() + by_host.size());
}

class HostThemes : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Only named here, not created, so a test begins without a data directory until the code it
  // calls makes one.
  fs::path root = dir / "data";
};

TEST_F(HostThemes, TheBuiltinsPassTheHostsRules) {
  const json::array builtin = engine::builtin_themes();
  ASSERT_EQ(builtin.size(), 4u);
  for (const json::value& theme : builtin) EXPECT_TRUE(engine::validate_theme(theme)) << theme;
  // White against black is the highest ratio there is: (1.0 + 0.05) / (0.0 + 0.05) = 21.
  EXPECT_DOUBLE_EQ(engine::contrast("#ffffff", "#000000"), 21.0);
}

TEST_F(HostThemes, TheCurrentThemeIsTheSelectedOneOrTheFirstBuiltin) {
  // No library file exists yet, and this is not an error: the first built-in is the answer.
  auto current = engine::CurrentTheme(root);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->id, "ore");
  // A theme without page backgrounds leaves the member out instead of giving an empty object.
  EXPECT_EQ(engine::theme_json(*current).as_object().contains("backgrounds"), false);

  json::value mine = theme_with("radius", 3.5);
  mine.as_object()["backgrounds"] = {{"home", page(0.8, 0)}};
  ASSERT_TRUE(engine::SaveThemeLibrary(root, "mine", std::vector<json::value>{mine}));
  current = engine::CurrentTheme(root);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->radius, 3.5);
  EXPECT_EQ(at(engine::theme_json(*current), "backgrounds", "home", "overlay"), 0.8);
  EXPECT_EQ(engine::CurrentTheme(root)->colors.at("onAccent"), "#ffffff");

  struct Case {
    std::string file;
    std::string answer;  // an id, or the failure
    bool fails;
  };
  // A selected id that no theme has falls back to "ore", and a missing `themes` is no error when a
  // built-in is selected. A selected custom theme is checked more narrowly than on saving: the
  // entry with radius 30 also lacks name, version and colours, yet only the radius is reported.
  const Case cases[] = {
      {R"({"selected": "deep"})", "deep", false},
      {R"({"selected": "gone", "themes": []})", "ore", false},
      {R"({"selected": "x", "themes": [{"id": "x", "radius": 30}]})", "主题圆角无效", true},
      {R"({"selected": "x", "themes": [{"id": "x", "radius": 3, "colors": {"text": "#000"}}]})",
       "主题配色无效", true},
      {R"({"selected": 1})", accounts::themes::kLibraryMalformed.data(), true},
      {"[", accounts::themes::kLibraryMalformed.data(), true},
  };
  for (const Case& c : cases) {
    write_file(accounts::themes::library_path(root), c.file);
    auto chosen = engine::CurrentTheme(root);
    // On failure the error text takes the place of the id, so one column of the table serves both;
    // the next expectation tells the two apart.
    EXPECT_EQ(chosen ? chosen->id : chosen.error(), c.answer) << c.file;
    EXPECT_EQ(!chosen, c.fails) << c.file;
  }
}

TEST_F(HostThemes, AFailedFinalWriteAnswersItsErrorAlone) {
  const std::string jpeg = make_jpeg({.width = 200, .height = 100, .exact_bytes = 8192});
  // The picture has to be well over the 1024-byte limit set below, or the write would succeed.
  ASSERT_GT(jpeg.size(), 2048u);
  // The folder is made before the limit is in force, so the write of the picture is what fails.
  ASSERT_TRUE(engine::background_directory(root));
  // Files may not grow past 1 KiB while the import runs.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error that the import can report.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto imported = engine::ImportBackground(root, jpeg_data_url(jpeg), {});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  // Checked only after the limit and the signal handler are restored: a failing ASSERT leaves the
  // function at once, and the lowered limit would then hold for the tests that follow.
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "File too large (os error 27)");
  // The failed import also removes its unfinished temporary file.
  EXPECT_TRUE(fs::is_empty(accounts::themes::theme_backgrounds::folder(root)));
}

TEST_F(HostThemes, TheBackgroundFolderIsPrivateAndResolved) {
  auto folder = engine::background_directory(root);
  ASSERT_TRUE(folder) << folder.error();
  // The answer is the canonical path, so links higher up, such as in the temporary directory's own
  // path, are resolved too.
  EXPECT_EQ(*folder, fs::canonical(accounts::themes::theme_backgrounds::folder(root)));
  // Masked to the permission bits, it must be exactly 0700: full rights for the owner, none for
  // group or others.
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link that stays inside the data directory is fine.
  fs::remove(*folder);
  // The real folder was removed first, since a link cannot be created under a name that is taken.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere",
                               accounts::themes::theme_backgrounds::folder(root));
  // The answer is the directory behind the link and not the link itself, so later file operations
  // do not pass through it again.
  EXPECT_EQ(engine::background_directory(root), fs::canonical(root / "elsewhere"));
}

}  // namespace

}  // namespace engine
