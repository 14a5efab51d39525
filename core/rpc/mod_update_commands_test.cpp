// The mod-update checker of a started core, and the mod list and one-click
// update it feeds, through the line protocol against the fake catalogue.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "tests/support/ai_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/png_files.h"
#include "tests/support/zip_files.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;
using test_support::write_file;

namespace {

constexpr const char* kModded = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kVanilla = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class ModUpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    write_file(session.data() / "cache/versions/1.20.1/1.20.1.json",
               R"({"id":"1.20.1","libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})");
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      for (auto [id, loader] : {std::pair{kVanilla, "vanilla"}, std::pair{kModded, "fabric"}})
        db.instances.push_back({.id = id,
                                .name = id,
                                .version = "1.20.1",
                                .loader = loader,
                                .game_dir = (session.home() / id).string(),
                                .managed = true});
    }));
    old_jar = test_support::zip_bytes({{"fabric.mod.json", R"({"id":"example","icon":"i.png"})"},
                                       {"i.png", test_support::rgba_png(8, 8)}});
    catalogue.add(
        {.id = "P1",
         .slug = "example",
         .title = "Example",
         .versions = {{.id = "v1", .files = {{.filename = "example.jar", .content = old_jar}}},
                      {.id = "v2", .files = {{.filename = "example-2.jar", .content = "new"}}}},
         .icon_url = "https://cdn.modrinth.com/data/P1/icon.png"});
    write_file(session.home() / kModded / "mods/example.jar", old_jar);
    write_file(session.home() / kVanilla / "mods/example.jar", old_jar);
  }
  test_support::FakeCatalogue catalogue;
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  std::string old_jar;
};

TEST_F(ModUpdateCommands, TheCheckerAnnouncesAndTheUpdateApplies) {
  session.start({{"KESTROVE_TEST_PACING", "0.01"}});
  auto event = session.event("instance-mods-updated", std::chrono::seconds(30));
  EXPECT_EQ(json::compact(at(event, "payload")), std::string(R"({"id":")") + kModded + R"("})");

  auto listed = session.ask("instance_mods", {{"id", kModded}});
  const json::value& mods = at(listed, "result");
  ASSERT_TRUE(mods.is_array()) << json::compact(listed);
  EXPECT_EQ(json::compact(at(mods, 0, "update")),
            R"({"name":"v2","project_id":"P1","version_id":"v2"})");
  EXPECT_EQ(text(at(mods, 0, "icon_url")), "https://cdn.modrinth.com/data/P1/icon.png");
  // The vanilla instance was never checked.
  EXPECT_TRUE(
      at(session.ask("instance_mods", {{"id", kVanilla}}), "result", 0, "update").is_null());

  auto icons =
      session.ask("instance_mod_icons", {{"id", kModded}, {"files", json::array{"example.jar"}}});
  EXPECT_TRUE(text(at(icons, "result", 0, "image")).starts_with("data:image/png;base64,"))
      << json::compact(icons);

  EXPECT_EQ(session.ask("instance_mod_update", {{"id", kModded}, {"name", "example.jar"}}),
            test_support::result_of(nullptr));
  EXPECT_EQ(test_support::read_file(session.home() / kModded / "mods/example-2.jar"), "new");
  EXPECT_FALSE(fs::exists(session.home() / kModded / "mods/example.jar"));
  EXPECT_EQ(session.ask("instance_mod_update", {{"id", kVanilla}, {"name", "example.jar"}}),
            test_support::error_of("尚未检测到这个模组的更新，请稍后重试。"));
}

TEST_F(ModUpdateCommands, RecommendationsComeFromTheProviderAndTheCatalogue) {
  const std::string ai_host = "ai.vantlock.app";
  test_support::HttpsFake ai{{ai_host}};
  catalogue.add({.id = "A",
                 .slug = "a",
                 .title = "A",
                 .versions = {{.id = "a1", .files = {{.filename = "a.jar", .content = "a"}}}}});
  test_support::AiFake provider{ai, ai_host};
  provider.reply_content(
      R"({"summary":"ok","recommendations":[{"project_id":"A","reason":"fast"}]})");
  std::vector<std::pair<std::string, const test_support::HttpsFake*>> hosts = {
      {"api.modrinth.com", &catalogue.https()},
      {"cdn.modrinth.com", &catalogue.https()},
      {"www.baidu.com", &catalogue.https()},
      {"www.google.com", &catalogue.https()},
      {ai_host, &ai}};
  test_support::TestEndpoints endpoints{hosts};
  session.start({{"KESTROVE_TEST_AI_SERVICE_KEY", "core-test-credential"}});
  auto answer = session.ask("mod_catalog_recommend", {{"id", kModded}});
  EXPECT_EQ(at(answer, "result", "total_hits"), 1) << json::compact(answer);
  EXPECT_EQ(text(at(answer, "result", "hits", 0, "recommendation_reason")), "fast");
  ASSERT_EQ(ai.requests().size(), 1u);
  EXPECT_EQ(ai.requests()[0].authorization, "Bearer core-test-credential");
  EXPECT_EQ(session.ask("mod_catalog_recommend", {{"id", kVanilla}}),
            test_support::error_of("请先选择支持模组的实例。"));
}

}  // namespace

}  // namespace rpc
