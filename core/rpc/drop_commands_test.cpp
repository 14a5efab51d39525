// Dropped files through the core's protocol: a JAR inspected, installed into
// the instance it fits and discarded; a pack link inspected.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/state/app_state.h"
#include "core/state/json.h"
#include "tests/support/core_session.h"
#include "tests/support/json_values.h"
#include "tests/support/zip_files.h"

namespace fs = std::filesystem;
using test_support::at;

namespace {

class DropCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    model::Instance instance{.id = "inst",
                             .name = "Main",
                             .version = "1.20.1",
                             .loader = "quilt",
                             .game_dir = game().string(),
                             .managed = true};
    ASSERT_TRUE(
        (*state)->update_db_blocking([&](model::Database& db) { db.instances = {instance}; }));
    test_support::write_file(
        session.data() / "cache/versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","libraries":[{"name":"org.quiltmc:quilt-loader:0.26.0"}]})");
    fs::create_directories(game());
    session.start();
  }
  fs::path game() const { return session.home() / "game"; }

  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(DropCommands, InspectInstallAndDiscardAJar) {
  const fs::path jar = session.home() / "Dropped Mod.jar";
  test_support::write_zip(jar, {{"fabric.mod.json", R"({"id":"dropped"})"}});
  json::value inspected = session.ask("drop_inspect", {{"path", jar.string()}});
  ASSERT_TRUE(json::member(inspected, "result")) << inspected;
  EXPECT_EQ(at(inspected, "result", "kind"), "jar");
  EXPECT_EQ(
      at(inspected, "result", "targets"),
      test_support::parse_json(R"([{"id":"inst","name":"Main","loader":"quilt","version":"1.20.1",)"
                               R"("compatible":true,"reason":""}])"));
  const json::value token = at(inspected, "result", "token");

  json::value installed =
      session.ask("drop_install_jars",
                  {{"tokens", json::array{token}}, {"id", "inst"}, {"allow_unknown", false}});
  EXPECT_EQ(at(installed, "result"), 1) << installed;
  EXPECT_EQ(test_support::read_file(game() / "mods/Dropped Mod.jar"), test_support::read_file(jar));

  EXPECT_EQ(at(session.ask("drop_discard", {{"tokens", json::array{token}}}), "result"), nullptr);
  json::value after =
      session.ask("drop_install_jars",
                  {{"tokens", json::array{token}}, {"id", "inst"}, {"allow_unknown", true}});
  EXPECT_EQ(at(after, "error"), "文件检查已过期，请重新拖入。");
  EXPECT_EQ(at(session.ask("drop_install_jars", {{"id", "inst"}}), "error"),
            "Invalid or missing argument: tokens");
}

TEST_F(DropCommands, InspectsAPackLinkAndRefusesAnUnknownHost) {
  const fs::path link = session.home() / "pack.url";
  test_support::write_file(link,
                           "[InternetShortcut]\nURL=https://cdn.modrinth.com/data/x/p.mrpack\n");
  json::value inspected = session.ask("drop_inspect", {{"path", link.string()}});
  EXPECT_EQ(at(inspected, "result", "kind"), "address") << inspected;
  EXPECT_EQ(at(inspected, "result", "targets"), json::array{});
  test_support::write_file(link, "URL=https://cdn.modrinth.com.example.org/p.mrpack\n");
  EXPECT_EQ(at(session.ask("drop_inspect", {{"path", link.string()}}), "error"),
            "整合包下载地址不在 Modrinth、GitHub、GitLab 或 CurseForge 受信任来源中。");
}

}  // namespace
