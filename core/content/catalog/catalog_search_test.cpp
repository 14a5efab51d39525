/*
 * Runs the filter reader and the whole search against a catalogue kept by the fixture, which
 * answers with projects the test adds and records the targets it was asked for. The fixture also
 * supplies one instance, "inst", whose loader a test can change; that loader decides which facets
 * are sent and whether a request goes out at all. Refusals and notices are compared by their exact
 * sentence, so rewording one in the header breaks tests here.
 */
#include "core/content/catalog/catalog_search.h"

#include <gtest/gtest.h>

#include "core/base/strict_json.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/catalog/environment.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/run_task.h"

namespace content::catalog {

namespace {

using test_support::run_task;

TEST(CatalogueFilter, ReadsOnlyTheExactRecord) {
  auto read = [](std::string_view text) {
    return content::catalog::filter_from(base::parse(text).value());
  };
  auto full = read(
      R"({"kind":"shaders","instance_id":"i","query":"q","category":"","sort":"newest","offset":32})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, "shaders");
  EXPECT_EQ(full->instance_id, "i");
  EXPECT_EQ(full->offset, 32u);
  auto defaults =
      read(R"({"instance_id":null,"query":"","category":"","sort":"relevance","offset":0})");
  ASSERT_TRUE(defaults);
  // The record left "kind" out, so the struct's default stands; an explicit null for the same
  // member is refused in the list below.
  EXPECT_EQ(defaults->kind, "mods");
  EXPECT_EQ(defaults->instance_id, std::nullopt);
  // Each record breaks the rule in its own way: a missing member, an offset that is negative,
  // fractional or one past the 32-bit maximum (4294967296), an unknown member, a number for a
  // text, a null kind, and an array without the six values.
  for (std::string_view bad :
       {R"({"query":"","category":"","sort":"relevance"})",
        R"({"query":"","category":"","sort":"relevance","offset":-1})",
        R"({"query":"","category":"","sort":"relevance","offset":1.5})",
        R"({"query":"","category":"","sort":"relevance","offset":4294967296})",
        R"({"query":"","category":"","sort":"relevance","offset":0,"page":1})",
        R"({"query":1,"category":"","sort":"relevance","offset":0})",
        R"({"kind":null,"query":"","category":"","sort":"relevance","offset":0})", R"([])"})
    EXPECT_FALSE(read(bad)) << bad;
}

class CatalogueSearch : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    // The memory of compatible versions is process-wide and keyed by project, game version and
    // loaders. Left filled, it would answer a later test that reuses an id such as "p0" with the
    // earlier test's version, without a request.
    content::catalog::clear_compatibility_cache();
  }
  Result<json::value> search(Filter filter) {
    return run_task(content::catalog::search(*state, std::move(filter)));
  }
  // Names a sort because the default in Filter is an empty text, not one of the catalogue's
  // orders.
  static Filter filter(std::string query = "", std::string sort = "relevance") {
    return Filter{.query = std::move(query), .sort = std::move(sort)};
  }
};

TEST_F(CatalogueSearch, RefusesFiltersOffItsLists) {
  std::string chinese;
  // 120 characters take 360 bytes in UTF-8. This query is accepted and one more character is
  // refused, so the limit counts characters; the padded case has 122, which shows that outer
  // spaces count too.
  for (int i = 0; i < 120; ++i) chinese += "中";
  // The cases sit on the edges: offset 9900 passes and 9901 does not, "Downloads" fails because
  // sorts are matched by exact case, and "256x" passes although the kind is the default "mods".
  struct Case {
    Filter filter;
    std::string sentence;  // empty: accepted
  } cases[] = {
      {filter(chinese), ""},
      {filter(chinese + "中"), "搜索条件无效，请重新选择筛选器。"},
      {filter(" " + chinese + " "), "搜索条件无效，请重新选择筛选器。"},
      {filter("", "Downloads"), "搜索条件无效，请重新选择筛选器。"},
      {Filter{.sort = "updated", .offset = 9900}, ""},
      {Filter{.sort = "updated", .offset = 9901}, "搜索条件无效，请重新选择筛选器。"},
      {Filter{.kind = "maps", .sort = "follows"}, "请选择模组、光影包或材质包。"},
      {Filter{.category = "bogus", .sort = "follows"}, "模组分类无效。"},
      {Filter{.category = "256x", .sort = "follows"}, ""},
  };
  for (const auto& c : cases) {
    auto answer = search(c.filter);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.sentence) << c.filter.query.size();
  }
}

TEST_F(CatalogueSearch, SendsTheFacetGroupsEncoded) {
  ASSERT_TRUE(search(filter("a b", "downloads")));
  set_loader("quilt");
  // The loader is "quilt" here, yet the expected facets name "minecraft": resource packs do not
  // depend on the instance's mod loader.
  auto resources = search(Filter{.kind = "resources",
                                 .instance_id = "inst",
                                 .query = "x",
                                 .category = "16x",
                                 .sort = "newest",
                                 .offset = 16});
  ASSERT_TRUE(resources) << resources.error();
  // The capital letter checks that loader names are matched without regard to case.
  set_loader("Quilt");
  auto mods = search(Filter{.instance_id = "inst", .sort = "relevance"});
  ASSERT_TRUE(mods) << mods.error();
  auto targets = catalogue.api_targets();
  // One request for each search: no projects were added, so there are no hits whose versions would
  // need checking.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(
      targets[0],
      "/search?query=a%20b&facets=" +
          content::catalog::encode(
              R"([["project_type:\"mod\""],["client_side:required","client_side:optional"]])") +
          "&index=downloads&offset=0&limit=16");
  // Groups in the outer array must all hold, while the names inside one group are alternatives.
  EXPECT_EQ(targets[1], "/search?query=x&facets=" +
                            content::catalog::encode(
                                R"([["project_type:\"resourcepack\""],["versions:\"1.20.1\""],)"
                                R"(["categories:\"minecraft\""],["categories:\"16x\""]])") +
                            "&index=newest&offset=16&limit=16");
  // Both names share one group, so a project made for either loader is found.
  EXPECT_NE(targets[2].find(
                content::catalog::encode(R"(["categories:\"quilt\"","categories:\"fabric\""])")),
            std::string::npos);
}

TEST_F(CatalogueSearch, AnInstanceWithoutLoaderGetsTheNoticeWithoutARequest) {
  // "vanilla" contains none of the known loader names, which leaves the loader list empty.
  set_loader("vanilla");
  auto answer = search(Filter{.instance_id = "inst", .sort = "relevance"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      json::compact(*answer),
      R"({"compatible":false,"hits":[],"installed":[],"notice":"这个实例暂不支持模组。请选择 Fabric、Quilt、Forge 或 NeoForge 实例。","shader_loaders":[],"source":"modrinth","total_hits":0})");
  auto shaders = search(Filter{.kind = "shaders", .instance_id = "inst", .sort = "relevance"});
  EXPECT_EQ(shaders->at("notice"),
            json::value("未检测到已启用的 Iris 或 OptiFine。请先安装适合这个实例的光影加载组件。"));
  EXPECT_TRUE(catalogue.api_requests().empty());
}

TEST_F(CatalogueSearch, KeepsFittingHitsInCatalogueOrderWhateverOrderChecksEnd) {
  put_mod("sodium.jar", "sodium");
  for (int i = 0; i < 9; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Even projects fit; the first ones answer last.
    catalogue.add({.id = id,
                   .slug = id,
                   .title = id,
                   .versions = {{.id = id + "v",
                                 .loaders = {i % 2 == 0 ? "fabric" : "forge"},
                                 .files = {{.filename = id + ".jar", .content = id}}}}});
    // The delays fall from 200 ms for p0 to 40 ms for p8, so checks begun together end in reverse.
    // Hits appended as their checks finish would come out in the wrong order.
    catalogue.delay_versions(id, std::chrono::milliseconds(200 - 20 * i));
  }
  auto answer = search(Filter{.instance_id = "inst", .sort = "relevance"});
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> kept;
  for (const json::value& hit : answer->at("hits").as_array())
    kept.emplace_back(hit.at("project_id").as_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"p0", "p2", "p4", "p6", "p8"}));
  // Five hits are kept, but the total is not lowered to match them.
  EXPECT_EQ(answer->at("total_hits"), json::value(109));  // the catalogue's own count
  EXPECT_EQ(answer->at("installed").at(0).at("file"), json::value("sodium.jar"));
  EXPECT_EQ(answer->at("compatible"), json::value(true));
  EXPECT_EQ(answer->at("source"), json::value("modrinth"));
  // The upper bound holds the limit; the lower one proves that the checks really overlap and are
  // not run one after another.
  EXPECT_LE(catalogue.most_parallel_version_lists(), 4u);
  EXPECT_GE(catalogue.most_parallel_version_lists(), 2u);

  // A hit without an id fails the search.
  catalogue.set_hits({json::object{{"project_id", "p0"}}, json::object{{"slug", "nameless"}}});
  // The first hit has an id, and still no partial list is returned.
  EXPECT_EQ(search(Filter{.instance_id = "inst", .sort = "relevance"}).error(),
            "Modrinth 项目缺少ID");
}

}  // namespace

}  // namespace content::catalog
