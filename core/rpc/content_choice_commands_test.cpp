// Pack icons, video settings and enabled content through the line protocol
// of the built core.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/state/app_state.h"
#include "core/state/json.h"
#include "tests/support/core_session.h"
#include "tests/support/json_values.h"
#include "tests/support/png_files.h"

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::text;
using test_support::write_file;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ContentChoiceCommands : public ::testing::Test {
 protected:
  void seed(std::string version = "1.20.1", std::string loader = "原版") {
    auto state = AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    fs::create_directories(game_dir);
    ASSERT_TRUE((*state)->update_db_blocking([&](model::Database& db) {
      db.instances.push_back({.id = kId,
                              .name = "Main",
                              .version = version,
                              .loader = loader,
                              .game_dir = game_dir.string(),
                              .managed = true});
    }));
  }
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game_dir = session.home() / "game";
};

TEST_F(ContentChoiceCommands, PackIconsAnswerPerNameAndRefuseWholeRequests) {
  seed();
  fs::create_directories(game_dir / "resourcepacks" / "Pack");
  write_file(game_dir / "resourcepacks" / "Pack" / "pack.png", test_support::rgba_png(128, 32));
  session.start();

  auto icons = session.ask(
      "pack_icons",
      {{"id", kId}, {"kind", "resources"}, {"names", json::array{"Pack", "a/b", "Missing"}}});
  const json::value& rows = at(icons, "result");
  ASSERT_TRUE(rows.is_array()) << json::compact(icons);
  EXPECT_EQ(text(at(rows, 0, "name")), "Pack");
  EXPECT_TRUE(text(at(rows, 0, "image")).starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(json::compact(at(rows, 1)), R"({"image":null,"name":"a/b"})");
  EXPECT_EQ(json::compact(at(rows, 2)), R"({"image":null,"name":"Missing"})");

  json::array nine(9, json::value("Pack"));
  EXPECT_EQ(session.ask("pack_icons", {{"id", kId}, {"kind", "resources"}, {"names", nine}}),
            error_of("每次最多读取 8 个内容图标"));
  EXPECT_EQ(session.ask("pack_icons", {{"id", kId}, {"kind", "mods"}, {"names", json::array()}}),
            error_of("此分类不提供资源包图标"));
}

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

}  // namespace
