/*
 * Runs the whole install against a fake HTTPS service standing for the API and file hosts, and
 * checks the sentence answered and, where files matter, what is left on disk. The fixture prepares
 * one Fabric instance and the routes that stay the same; each test then sets the answers that
 * differ and runs the coroutine to its end. One test goes through unusable answers, the other
 * through the choice among a version's files.
 */
#include "core/game/install/modrinth_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/state/app_state.h"
#include "core/state/json.h"
#include "core/state/records.h"
#include "core/state/service_addresses.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

std::string cdn(std::string_view path) {
  return "https://" + std::string(services::kModrinthCdnHost) + std::string(path);
}

class ModrinthInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = AppState::create(data / "data");
    ASSERT_TRUE(created) << created.error();
    state = *created;
    // The version document is in the cache before an install starts, and its number is the one the
    // refusal for a missing version has to name.
    write_file(data / "data/cache/versions/1.20.1/1.20.1.json",
               R"({"id":"1.20.1","libraries":[]})");
    model::Instance instance{.id = "inst",
                             .name = "Pack",
                             .version = "1.20.1",
                             .loader = "Fabric",
                             .game_dir = (data / "game").string(),
                             .managed = true};
    ASSERT_TRUE(
        state->update_db_blocking([&](model::Database& db) { db.instances.push_back(instance); }));
    // The title set here comes back in the success sentence, which shows that the name is taken
    // from the project answer and not from the id.
    fake.route(std::string(services::kModrinthApiHost), "/v2/project/p",
               {.body = R"({"id":"p","title":"Some Mod"})"});
    // Each body is derived from the file's name, so reading an installed file tells which of the
    // two was fetched, and file() can work out the matching sha1.
    for (const char* name : {"a.jar", "b.jar"})
      fake.route(std::string(services::kModrinthCdnHost), std::string("/") + name,
                 {.body = std::string("content of ") + name});
  }
  void answer(const std::string& path, std::string body) {
    fake.route(std::string(services::kModrinthApiHost), path,
               {.body = std::move(body), .content_type = "application/json"});
  }
  // An install of "fabric-api", found by search when no project is named.
  Result<std::string> install(std::optional<std::string> project_id) {
    return test_support::run_task(modrinth::install_for_instance(
        *state, "inst", "mods", "fabric-api", std::make_shared<std::atomic<bool>>(false),
        std::move(project_id)));
  }
  // An install of project "p" whose one fitting version lists `files`.
  Result<std::string> install_files(const json::array& files) {
    // With an empty dependency list the install loop runs once, so the sentence must count exactly
    // one file.
    fake.route(
        std::string(services::kModrinthApiHost), "/v2/project/p/version",
        {.body = json::compact(json::array{{{"files", files}, {"dependencies", json::array()}}})});
    // Naming the project skips the search request, so the empty search text is not used.
    return test_support::run_task(modrinth::install_for_instance(
        *state, "inst", "mods", "", std::make_shared<std::atomic<bool>>(false), "p"));
  }
  // One entry of a version's file list. A null primary leaves the member out altogether, which is
  // a different case from a mark that is present and false.
  static json::value file(const char* name, json::value primary) {
    json::value entry = {
        {"url", cdn(std::string("/") + name)},
        {"filename", name},
        {"hashes", {{"sha1", test_support::sha1_hex(std::string("content of ") + name)}}}};
    if (!primary.is_null()) entry.as_object()["primary"] = std::move(primary);
    return entry;
  }

  test_support::TempDir data;
  std::shared_ptr<AppState> state;
  // Declared before the endpoints because they are built from it; members are destroyed in reverse
  // order, so the fake also outlives them.
  test_support::HttpsFake fake{
      {std::string(services::kModrinthApiHost), std::string(services::kModrinthCdnHost)}};
  test_support::TestEndpoints endpoints{fake};
};

// The cases follow the order of the requests: each one gives usable answers up to a certain step
// and a bad one there, so its sentence shows which check refused.
TEST_F(ModrinthInstall, AnswersItCannotUseGiveTheCatalogueSentences) {
  const std::string project = R"({"id":"P7dR8mSH","title":"Fabric API"})";
  struct Case {
    std::string name;
    std::string search, project, versions;
    std::optional<std::string> project_id;
    std::string expected;
  };
  // Only the first case names no project and so reaches the search. The others pass "fabric-api"
  // as the id, which is also the path the routes below answer on.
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
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.expected) << c.name;
  }
}

// The file marked primary is the one installed; a mark that is not a boolean
// is the catalogue's fault and refuses the answer.
TEST_F(ModrinthInstall, ThePrimaryMarkChoosesTheFile) {
  // The refused cases each pair a bad mark with another file that could have been taken: a first
  // file without a mark, a second without one, or a second properly marked true. None of these may
  // rescue the answer.
  struct Case {
    json::array files;
    std::string installed;  // the file name, or the refusal
  } cases[] = {
      {{file("a.jar", nullptr), file("b.jar", nullptr)}, "a.jar"},
      {{file("a.jar", false), file("b.jar", true)}, "b.jar"},
      {{file("a.jar", true), file("b.jar", false)}, "a.jar"},
      {{file("a.jar", nullptr), file("b.jar", "yes")},
       std::string(modrinth::kCatalogueAnswerInvalid)},
      {{file("a.jar", 1), file("b.jar", nullptr)}, std::string(modrinth::kCatalogueAnswerInvalid)},
      {{file("a.jar", json::object()), file("b.jar", true)},
       std::string(modrinth::kCatalogueAnswerInvalid)},
  };
  for (const auto& c : cases) {
    // Without this a jar from the case before would still be there and spoil the count of files
    // and the check that no folder exists.
    fs::remove_all(data / "game");
    auto installed = install_files(c.files);
    // The expected text tells the two outcomes apart: a file name ends in ".jar", a refusal
    // sentence does not.
    if (c.installed.ends_with(".jar")) {
      ASSERT_TRUE(installed) << json::compact(c.files) << ": " << installed.error();
      EXPECT_EQ(*installed, "已从 Modrinth 安装「Some Mod」到 mods（1 个文件）");
      EXPECT_EQ(read_file(data / "game/mods" / c.installed), "content of " + c.installed);
      // The two bools add up as integers; 1 means that the other file was not downloaded as well.
      EXPECT_EQ(fs::exists(data / "game/mods/a.jar") + fs::exists(data / "game/mods/b.jar"), 1);
    } else {
      ASSERT_FALSE(installed) << json::compact(c.files);
      EXPECT_EQ(installed.error(), c.installed);
      // The marks are checked before the download starts, so a refusal does not even create the
      // content folder.
      EXPECT_FALSE(fs::exists(data / "game/mods"));
    }
  }
}

}  // namespace
