/*
 * Runs the installer against a fake HTTPS server whose answers cannot be used, and checks the
 * error text that comes back. The fixture creates an application state in a temporary folder with
 * one Fabric instance on 1.20.1; each table row then supplies the bodies for the search, project
 * and version requests. Every row ends before a file would be downloaded, so no download address
 * is routed.
 */
#include "core/game/modrinth_install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state/app_state.h"
#include "core/state/service_addresses.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;

namespace {

class ModrinthInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppState::create(dir / "data");
    ASSERT_TRUE(created) << created.error();
    state = *created;
    test_support::write_file(dir / "data/cache/versions/1.20.1/1.20.1.json",
                             R"({"id":"1.20.1","libraries":[]})");
    model::Instance instance{.id = "inst",
                             .name = "Fabric",
                             .version = "1.20.1",
                             .loader = "Fabric",
                             .game_dir = (dir / "game").string(),
                             .managed = true};
    ASSERT_TRUE(
        state->update_db_blocking([&](model::Database& db) { db.instances.push_back(instance); }));
  }
  void answer(const std::string& path, std::string body) {
    fake.route(std::string(services::kModrinthApiHost), path,
               {.body = std::move(body), .content_type = "application/json"});
  }
  Result<std::string> install(std::optional<std::string> project_id) {
    return test_support::run_task(modrinth::install_for_instance(
        *state, "inst", "mods", "fabric-api", std::make_shared<std::atomic<bool>>(false),
        std::move(project_id)));
  }

  // Members are destroyed in reverse order: the state goes before the folder its data lies in, and
  // the endpoints before the fake they were built from.
  test_support::HttpsFake fake{{std::string(services::kModrinthApiHost)}};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(ModrinthInstall, AnswersItCannotUseGiveTheCatalogueSentences) {
  const std::string project = R"({"id":"P7dR8mSH","title":"Fabric API"})";
  struct Case {
    std::string name;
    std::string search, project, versions;
    std::optional<std::string> project_id;
    std::string expected;
  };
  // Only the first row has no project id and so goes through the search; the others pass one,
  // which leaves their empty search body unread.
  const std::vector<Case> cases = {
      {"no hits", R"({"hits":[]})", project, "[]", std::nullopt,
       "Modrinth 上没有找到与「fabric-api」匹配的内容。"},
      {"project without a title", "", R"({"id":"x"})", "[]", "fabric-api",
       "Modrinth 返回了无效数据。"},
      {"version list that is no list", "", project, R"({"files":[]})", "fabric-api",
       "版本列表无效"},
      {"no version for the game", "", project, "[]", "fabric-api",
       "没有适用于 Minecraft 1.20.1 的版本，请换查询词或检查加载器。"},
      {"version without files", "", project, R"([{"files":[]}])", "fabric-api",
       "Modrinth 返回了无效数据。"},
  };
  for (const auto& c : cases) {
    answer("/v2/search", c.search);
    answer("/v2/project/fabric-api", c.project);
    answer("/v2/project/fabric-api/version", c.versions);
    auto installed = install(c.project_id);
    // An assertion that stops the test, since the next line reads error() and that needs a failed
    // result.
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.expected) << c.name;
  }
}

}  // namespace
