// Pack icons, video settings and enabled content through the line protocol
// of the built core.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/png_files.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::text;
using test_support::write_file;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each test calls `seed` first and `session.start` afterwards, so the core finds the instance on
// disk when it comes up. Tests then talk to it only through `ask` and look at the resulting files
// directly.
class ContentChoiceCommands : public ::testing::Test {
 protected:
  // Writes one managed instance and the cached version description that goes with it. With the
  // default loader the library list stays empty; for any other loader text it names the Fabric
  // loader, so `seed("1.20.1", "fabric")` gives a consistent Fabric instance.
  void seed(std::string version = "1.20.1", std::string loader = "原版") {
    // The state is local to this function and released on return, before the core process opens
    // the same directory.
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    fs::create_directories(game_dir);
    json::array libraries;
    if (loader != "原版")
      libraries.push_back(json::object{{"name", "net.fabricmc:fabric-loader:0.15.11"}});
    write_file(session.data() / "cache/versions" / version / (version + ".json"),
               json::compact(json::object{{"id", version}, {"libraries", libraries}}));
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = kId,
                              .name = "Main",
                              .version = version,
                              .loader = loader,
                              .game_dir = game_dir.string(),
                              .managed = true});
    }));
  }
  // Must stay above `game_dir`: members are initialised in declaration order, and the path below
  // is built from this session's home.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game_dir = session.home() / "game";
};

TEST_F(ContentChoiceCommands, PackIconsAnswerPerNameAndRefuseWholeRequests) {
  seed();
  fs::create_directories(game_dir / "resourcepacks" / "Pack");
  write_file(game_dir / "resourcepacks" / "Pack" / "pack.png", test_support::rgba_png(128, 32));
  session.start();

  // One usable name, one containing a slash and one that doesn't exist. Rows come back in the
  // order asked, and a name that can't be served gets a null image without failing the others.
  auto icons = session.ask(
      "pack_icons",
      {{"id", kId}, {"kind", "resources"}, {"names", json::array{"Pack", "a/b", "Missing"}}});
  const json::value& rows = at(icons, "result");
  ASSERT_TRUE(rows.is_array()) << json::compact(icons);
  EXPECT_EQ(text(at(rows, 0, "name")), "Pack");
  EXPECT_TRUE(text(at(rows, 0, "image")).starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(json::compact(at(rows, 1)), R"({"image":null,"name":"a/b"})");
  EXPECT_EQ(json::compact(at(rows, 2)), R"({"image":null,"name":"Missing"})");

  // Nine copies of a valid name, one above the limit of 8. The request is refused as a whole
  // instead of being cut to the first eight.
  json::array nine(9, json::value("Pack"));
  EXPECT_EQ(session.ask("pack_icons", {{"id", kId}, {"kind", "resources"}, {"names", nine}}),
            error_of("每次最多读取 8 个内容图标"));
  // The list of names is empty, so the refusal can only come from the kind.
  EXPECT_EQ(session.ask("pack_icons", {{"id", kId}, {"kind", "mods"}, {"names", json::array()}}),
            error_of("此分类不提供资源包图标"));
}

// Memory and core count differ from one machine to the next, so only their type or lower bound is
// checked. The presets are compared by position, which makes their order part of the contract.
TEST_F(ContentChoiceCommands, VideoPresetsDescribeThisMachine) {
  seed();
  session.start();
  auto presets = session.ask("video_presets", json::object());
  const json::value& result = at(presets, "result");
  ASSERT_TRUE(result.is_object()) << json::compact(presets);
  EXPECT_TRUE(at(result, "memory", "total_mb").is_number());
  EXPECT_GE(at(result, "cores").to_number<double>(), 1);
  EXPECT_EQ(text(at(result, "presets", 0, "id")), "smooth");
  EXPECT_EQ(text(at(result, "presets", 1, "id")), "balanced");
  EXPECT_EQ(text(at(result, "presets", 2, "id")), "performance");
}

// Saves valid values first, then breaks one thing at a time, so that each refusal has a single
// cause.
TEST_F(ContentChoiceCommands, VideoSettingsAreSavedAfterTheirChecks) {
  seed("1.16.5");
  session.start();
  json::object video{{"fov", 70}, {"render_distance", 12}, {"brightness", 50}, {"extra", true}};
  EXPECT_EQ(session.ask("video_save_settings", {{"id", kId}, {"video", video}}),
            test_support::result_of(nullptr));
  // The file uses other scales than the request: a field of view of 70 becomes 0 and a brightness
  // of 50 becomes 0.5, while the render distance stays 12. The exact comparison also shows that
  // the unknown member `extra` is accepted but not written.
  EXPECT_EQ(test_support::read_file(game_dir / "options.txt"),
            "fov:0\nrenderDistance:12\ngamma:0.5\n");
  video["fov"] = 29;
  EXPECT_EQ(session.ask("video_save_settings", {{"id", kId}, {"video", video}}),
            error_of("视频设置超出可用范围。"));
  // Back to a valid value, otherwise the range error could hide the one about the preset.
  video["fov"] = 70;
  EXPECT_EQ(session.ask("video_save_settings", {{"id", kId}, {"video", video}, {"preset", "max"}}),
            error_of("未知的视频预设"));
  EXPECT_EQ(
      session.ask("video_save_settings", {{"id", kId}, {"video", video}, {"preset", "smooth"}}),
      test_support::result_of(nullptr));
  const std::string options = test_support::read_file(game_dir / "options.txt");
  // The newline on both sides ties the match to a whole line, so a longer option name ending in
  // `ao` would not satisfy it.
  EXPECT_NE(options.find("\nao:0\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\ngraphicsMode:0\n"), std::string::npos) << options;
  EXPECT_TRUE(fs::exists(session.data() / "video-defaults" / (std::string(kId) + ".json")));
}

TEST_F(ContentChoiceCommands, TogglesAndOpeningThroughTheProtocol) {
  seed("1.20.1", "fabric");
  write_file(game_dir / "mods/Mod.JAR", "jar");
  write_file(game_dir / "mods/a.jar", "jar");
  // Stands in for the desktop's opener: it appends each argument it gets, followed by `|`, to
  // `opener.log` beside itself. Counting the bars then tells how many arguments have arrived.
  write_file(session.home() / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
  // Without the execute permission the core could not start the script.
  fs::permissions(session.home() / "opener", fs::perms::owner_all);
  session.start({{"KESTROVE_TEST_OPENER", (session.home() / "opener").string()}});

  auto toggle = [&](std::string name, bool on) {
    return session.ask("content_toggle",
                       {{"id", kId}, {"kind", "mods"}, {"name", name}, {"on", on}});
  };
  // The file exists, but its extension is in capitals; only the lower-case `.jar` is accepted
  // here.
  EXPECT_EQ(toggle("Mod.JAR", false), error_of("只能停用 JAR 模组"));
  EXPECT_EQ(toggle("a.jar", false), test_support::result_of(nullptr));
  EXPECT_TRUE(fs::exists(game_dir / "mods/a.jar.disabled"));
  EXPECT_EQ(toggle("gone.jar", true), error_of("文件已不存在，请刷新列表。"));

  // The mod was switched off above, so it is now addressed by its name on disk, with the
  // `.disabled` ending. What gets opened is the folder holding it, as the log shows at the end.
  EXPECT_EQ(
      session.ask("content_open", {{"id", kId}, {"kind", "mods"}, {"name", "a.jar.disabled"}}),
      test_support::result_of(nullptr));
  // Nothing has made this folder yet; asking to open it creates it, which the next check relies
  // on.
  EXPECT_EQ(session.ask("content_open", {{"id", kId}, {"kind", "resources"}}),
            test_support::result_of(nullptr));
  EXPECT_TRUE(fs::is_directory(game_dir / "resourcepacks"));
  std::string log;
  // The core may answer before the script has written its line, so the log is polled for up to 300
  // times 10 ms, about three seconds. If a bar is still missing then, the comparison below fails
  // and shows what did arrive.
  for (int i = 0; i < 300 && std::count(log.begin(), log.end(), '|') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = test_support::read_file(session.home() / "opener.log");
  }
  EXPECT_EQ(log, (game_dir / "mods").string() + "|" + (game_dir / "resourcepacks").string() + "|");
}

TEST_F(ContentChoiceCommands, ModIconsAreFetchedOnceAndServedFromTheCache) {
  seed();
  const std::string cdn = "https://" + std::string(net::kModrinthCdnHost);
  // Four sources of which one row should survive: the second repeats the first, the third is a
  // plain HTTP address on another host, and the fourth returns an SVG where a raster image is
  // wanted.
  json::array sources{cdn + "/data/a/icon.png", cdn + "/data/a/icon.png", "http://elsewhere/x.png",
                      cdn + "/data/b/evil.svg"};
  {
    // The fake service and its endpoints live only in this block, and are in place before the core
    // starts so that it picks them up.
    test_support::HttpsFake fake{{std::string(net::kModrinthCdnHost)}};
    test_support::TestEndpoints endpoints{fake};
    fake.route(std::string(net::kModrinthCdnHost), "/data/a/icon.png",
               {.body = test_support::rgba_png(8, 8)});
    fake.route(std::string(net::kModrinthCdnHost), "/data/b/evil.svg",
               {.body = "<svg onload=alert(1)></svg>"});
    session.start();
    auto refreshed = session.ask("mod_icons_refresh", {{"sources", sources}});
    const json::value& icons = at(refreshed, "result");
    ASSERT_TRUE(icons.is_array()) << json::compact(refreshed);
    ASSERT_EQ(icons.as_array().size(), 1u);
    EXPECT_EQ(text(at(icons, 0, "url")), cdn + "/data/a/icon.png");
    EXPECT_TRUE(text(at(icons, 0, "image")).starts_with("data:image/png;base64,"));
    // The address was asked for twice but fetched once, so duplicates are merged before the
    // download.
    EXPECT_EQ(fake.count("", "/data/a/icon.png"), 1u);
  }
  // The fake service is gone by now, so the icon can only come from what the refresh kept. The
  // same four sources again give one row.
  auto cached = session.ask("mod_icons_cached", {{"sources", sources}});
  EXPECT_EQ(at(cached, "result").as_array().size(), 1u) << json::compact(cached);
  // Seventeen entries, one above the limit of 16. They aren't even addresses, yet the answer is
  // about the number.
  EXPECT_EQ(session.ask("mod_icons_cached", {{"sources", json::array(17, json::value("x"))}}),
            error_of("一次最多读取 16 个模组图标"));
}

}  // namespace

}  // namespace rpc
