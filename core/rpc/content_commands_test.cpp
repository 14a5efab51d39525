// The content folders and the mod catalogue through the core's protocol,
// against a loopback catalogue: listing, import, both searches, both
// installs and the inventories.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/json_values.h"
#include "tests/support/zip_files.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::CatalogueFile;
using test_support::requires_project;

namespace {

// Tests use `add_mod` to fill the fake catalogue, and `result` or `error` to send a command and
// unwrap its answer. Projects may be added while the core is running, because it asks the
// catalogue over the network at the time of each command.
class ContentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(data());
    ASSERT_TRUE(state) << state.error();
    state::Instance instance{.id = "inst",
                             .name = "Main",
                             .version = "1.20.1",
                             .loader = "fabric",
                             .game_dir = game().string(),
                             .managed = true};
    // Replaces the whole list, so the instance under test is the only one.
    ASSERT_TRUE(
        (*state)->update_db_blocking([&](state::Database& db) { db.instances = {instance}; }));
    // The version description matches the instance above: the same version, with the Fabric loader
    // among its libraries.
    test_support::write_file(
        data() / "cache/versions/1.20.1/1.20.1.json",
        R"({"id":"1.20.1","libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
    fs::create_directories(game());
    // Comes last, so that the core starts with the instance, the version description and the game
    // folder all in place.
    session.start();
  }
  fs::path data() const { return session.data(); }
  fs::path game() const { return session.home() / "game"; }
  // A small archive whose metadata id is the file name itself. `jar("lib.jar")` holds
  // `{"id":"lib.jar"}`, so files with different names also have different contents.
  static CatalogueFile jar(const std::string& name) {
    return {.filename = name,
            .content = test_support::zip_bytes({{"fabric.mod.json", R"({"id":")" + name + "\"}"}})};
  }
  // One project with a single version, all named after `id`: `add_mod("lib")` offers version
  // `lib-v1` with the file `lib.jar`. `needs` becomes the dependency list of that version.
  void add_mod(const std::string& id, json::array needs = {}) {
    catalogue.add(
        {.id = id,
         .slug = id,
         .title = "Title " + id,
         .versions = {
             {.id = id + "-v1", .files = {jar(id + ".jar")}, .dependencies = std::move(needs)}}});
  }
  // Uses EXPECT because googletest's ASSERT macros can't be used in a function that returns a
  // value. On an error answer the whole response is printed.
  json::value result(std::string_view command, json::value arguments) {
    json::value response = session.ask(command, arguments);
    EXPECT_TRUE(json::member(response, "result")) << command << ": " << response;
    return at(response, "result");
  }
  json::value error(std::string_view command, json::value arguments) {
    return at(session.ask(command, arguments), "error");
  }
  // Reads up to 20 progress events until one is marked done, and returns its payload. If none is,
  // the null returned makes the caller's comparisons fail instead of waiting without end.
  json::value final_report() {
    for (int i = 0; i < 20; ++i) {
      json::value event = session.event("job-progress");
      if (at(event, "payload", "done") == json::value(true)) return at(event, "payload");
    }
    return nullptr;
  }

  test_support::FakeCatalogue catalogue;  // before the core starts: it reads the endpoints
  // Being declared after the catalogue, the session is destroyed first, so the core does not
  // outlive the service it talks to.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(ContentCommands, ListsAndImportsContent) {
  const fs::path source = session.home() / "Picked.jar";
  test_support::write_zip(source, {{"fabric.mod.json", "{}"}});
  // The answer is the number of files imported. The second attempt with the same file finds the
  // name taken, and its sentence reports 0 imported.
  EXPECT_EQ(
      result("content_import", {{"id", "inst"}, {"kind", "mods"}, {"paths", {source.string()}}}),
      json::value(1));
  EXPECT_EQ(
      error("content_import", {{"id", "inst"}, {"kind", "mods"}, {"paths", {source.string()}}}),
      json::value("「Picked.jar」已存在，已导入 0 个文件；请检查文件夹后再试。"));
  json::value listed = result("instance_content", {{"id", "inst"}, {"kind", "mods"}});
  EXPECT_EQ(at(listed, "items", 0, "name"), json::value("Picked.jar"));
  EXPECT_EQ(at(listed, "mods"), json::value(true));
  // The test writes no options file, so this is the value given when the instance has none.
  EXPECT_EQ(at(listed, "video", "fov"), json::value(70));
  EXPECT_EQ(error("instance_content", {{"id", "inst"}, {"kind", "maps"}}),
            json::value("未知的内容分类"));

  json::value mods = result("mod_catalog_inventory", {{"id", "inst"}});
  EXPECT_EQ(at(mods, 0, "file"), json::value("Picked.jar"));
  // The file was imported by hand and has no catalogue project. It is still listed, with null in
  // that place.
  EXPECT_EQ(at(mods, 0, "project_id"), json::value(nullptr));
  // A known kind without any content gives an empty list; an unknown kind, below, is an error.
  EXPECT_EQ(result("content_catalog_inventory", {{"id", "inst"}, {"kind", "shaders"}}),
            json::array());
  EXPECT_EQ(error("content_catalog_inventory", {{"id", "inst"}, {"kind", "maps"}}),
            json::value("请选择模组、光影包或材质包。"));
}

TEST_F(ContentCommands, SearchesTheCatalogue) {
  add_mod("sodium");
  json::value found = result("modrinth_search", {{"query", "sod ium"}, {"kind", "mods"}});
  EXPECT_EQ(at(found, "hits", 0, "project_id"), json::value("sodium"));
  json::value browsed = result("mod_catalog_search", {{"filter",
                                                       {{"instance_id", "inst"},
                                                        {"query", "a b"},
                                                        {"category", ""},
                                                        {"sort", "relevance"},
                                                        {"offset", 0}}}});
  EXPECT_EQ(at(browsed, "hits", 0, "project_id"), json::value("sodium"));
  EXPECT_EQ(at(browsed, "notice"),
            json::value("优先使用 Modrinth；CurseForge 暂未启用（缺少发行方 API 密钥）。"));
  // Only the presence of an error is checked, not its wording. The offset of -1 is the value out
  // of range.
  EXPECT_TRUE(json::member(
      session.ask(
          "mod_catalog_search",
          {{"filter", {{"query", ""}, {"category", ""}, {"sort", "relevance"}, {"offset", -1}}}}),
      "error"));
  auto targets = catalogue.api_targets();
  ASSERT_FALSE(targets.empty());
  // The blank in `sod ium` has to reach the service as `%20`. The 23 characters compared are
  // exactly the path and this first parameter, so whatever follows in the address is left open.
  EXPECT_EQ(targets.front().substr(0, 23), "/search?query=sod%20ium");
}

TEST_F(ContentCommands, InstallsByNameAndWithDependencies) {
  add_mod("fabric-api");
  add_mod("lib");
  add_mod("app", {requires_project("lib")});
  // This install answers only when it has finished, with the sentence for the user. The one below
  // answers with a job id and reports its end through an event.
  json::value by_name = result(
      "modrinth_install",
      {{"id", "inst"}, {"kind", "mods"}, {"query", "fabric api"}, {"project", "fabric-api"}});
  EXPECT_EQ(by_name, json::value("已从 Modrinth 安装「Title fabric-api」到 mods（1 个文件）"));

  json::value job =
      result("mod_catalog_install", {{"id", "inst"}, {"project", "app"}, {"kind", nullptr}});
  ASSERT_TRUE(job.is_string());
  json::value report = final_report();
  EXPECT_EQ(at(report, "id"), job);
  // Two files: `app` and the `lib` it requires. `fabric-api` was installed by the earlier command
  // and isn't counted.
  EXPECT_EQ(at(report, "label"), json::value("已安装 2 个模组文件（含缺失的必要依赖）。"));
  EXPECT_EQ(at(report, "error"), json::value(nullptr));
  EXPECT_TRUE(fs::exists(game() / "mods/app.jar"));
  EXPECT_TRUE(fs::exists(game() / "mods/lib.jar"));
  // The install by name put `fabric-a-` in front of the catalogue's file name, whereas the job
  // above kept `app.jar` and `lib.jar` unchanged.
  EXPECT_TRUE(fs::exists(game() / "mods/fabric-a-fabric-api.jar"));

  json::value mods = result("mod_catalog_inventory", {{"id", "inst"}});
  // Stops here on a wrong count, before the first row is looked at. That row is `app`, although
  // `fabric-api` was installed before it, so the order isn't that of installation.
  ASSERT_EQ(mods.as_array().size(), 3u);
  EXPECT_EQ(at(mods, 0, "project_id"), json::value("app"));
  // A bad project id is refused in the answer itself, before there is a job to follow.
  EXPECT_EQ(error("mod_catalog_install", {{"id", "inst"}, {"project", ""}}),
            json::value("模组项目ID无效。"));
}

}  // namespace

}  // namespace rpc
