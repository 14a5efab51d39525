/*
 * Checks the catalogue client and the version choice built on it. The plain tests cover encoding,
 * kinds and loader names; the fixture ones send requests to a fake catalogue, then read its log to
 * prove what was asked, how often, and what was held back. Some switch on a trouble mode or a held
 * clock, which decides how the fake answers or how old a remembered choice is.
 */
#include "core/content/catalog/catalog_client.h"

#include <gtest/gtest.h>

#include "core/content/catalog/environment.h"
#include "core/net/allow_list.h"
#include "core/net/http_messages.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/held_clock.h"
#include "tests/support/run_task.h"

namespace content::catalog {

namespace {

using test_support::CatalogueFile;
using test_support::CatalogueProject;
using test_support::CatalogueVersion;
using test_support::FakeCatalogue;
using test_support::run_task;

TEST(CatalogueEncoding, EncodesEveryByteButTheUnreservedOnes) {
  // A backslash inside a facet is encoded like other bytes, which keeps the JSON quoting intact,
  // and é is two bytes in UTF-8, so it gives two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"~x.y-z_", "~x.y-z_"},
      {"é/", "%C3%A9%2F"},
      {R"([["versions:\"1.20.1\""]])", "%5B%5B%22versions%3A%5C%221.20.1%5C%22%22%5D%5D"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(content::catalog::encode(text), encoded);
    EXPECT_EQ(content::catalog::modrinth::urlencoding_lite(text), encoded);
  }
}

TEST(CatalogueKinds, MapKindsToProjectTypesFoldersAndFacets) {
  EXPECT_EQ(content::catalog::content_type("mods"), "mod");
  EXPECT_EQ(content::catalog::content_type("resources"), "resourcepack");
  EXPECT_EQ(content::catalog::content_type("shaders"), "shader");
  // Kinds match exactly: "Mods" fails on its capital, and "mod" is a project type, not a kind. The
  // two functions differ in their sentence.
  for (std::string_view other : {"Mods", "mod", "", "screenshots"}) {
    EXPECT_EQ(content::catalog::content_type(other).error(), "请选择模组、光影包或材质包。");
    EXPECT_EQ(content::catalog::modrinth::project_type(other).error(),
              "内容类型须为 mods、shaders 或 resources。");
  }
  EXPECT_EQ(content::catalog::kind_folder("shaders"), "shaderpacks");
  EXPECT_EQ(content::catalog::kind_folder("anything"), "resourcepacks");
  EXPECT_EQ(content::catalog::facet("versions", "1.20.1"), R"(versions:"1.20.1")");
  EXPECT_EQ(content::catalog::facet("categories", "a\"b"), R"(categories:"a\"b")");
}

TEST(CatalogueKinds, LoaderNamesTakeTheFirstContainedWord) {
  // "NeoForge" also contains "forge", so the longer word has to be tried first. Quilt adds fabric
  // as a second loader, and an empty list stands for no mod loader.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"NeoForge 21.1", {"neoforge"}},
      {"Fabric", {"fabric"}},
      {"quilt", {"quilt", "fabric"}},
      {"forge", {"forge"}},
      {"vanilla", {}},
      {"", {}},
  };
  for (const auto& [loader, names] : cases)
    EXPECT_EQ(content::catalog::loader_names(loader), names) << loader;
}

class CatalogueClient : public test_support::CatalogueInstance {
 protected:
  Result<json::value> get(std::string path) {
    return run_task(content::catalog::api(*state, std::move(path)));
  }
  Result<json::value> resolve(std::string project, std::vector<std::string> loaders,
                              std::string kind) {
    return run_task(content::catalog::modrinth::resolve_version(
        *state, std::move(project), "1.20.1", std::move(loaders), kind));
  }
  Result<content::catalog::Compatibility> compatible(std::string project,
                                                     std::vector<std::string> loaders) {
    return run_task(content::catalog::compatible_version(*state, std::move(project), "1.20.1",
                                                         std::move(loaders), "mods"));
  }
};

TEST_F(CatalogueClient, SendsItsOwnUserAgentAndTheEncodedPathAsGiven) {
  catalogue.add({.id = "a b", .slug = "ab", .title = "AB"});
  // The space makes the encoding visible: a second pass inside `api` would turn %20 into %2520.
  auto answer = get("/project/" + content::catalog::encode("a b"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::text_member(*answer, "title"), "AB");
  auto requests = catalogue.api_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v2/project/a%20b");
  std::string agent;
  for (const auto& [name, value] : requests[0].headers)
    if (name == "User-Agent") agent = value;
  EXPECT_EQ(agent, "Vantlock/0.6.22 (Minecraft launcher)");

  auto posted = run_task(
      content::catalog::api(*state, "/version_files", json::object{{"hashes", json::array{}}}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(catalogue.api_requests().back().method, "POST");
  EXPECT_EQ(catalogue.api_requests().back().content_type, "application/json");
}

TEST_F(CatalogueClient, BadAnswersGiveTheirSentences) {
  // The redirect case expects the allow-list's own sentence, not one of the catalogue's, and the
  // status cases carry the number the server gave.
  const std::pair<FakeCatalogue::Trouble, std::string> cases[] = {
      {FakeCatalogue::Trouble::kOversize, "Modrinth 响应超过 8 MB 限制。"},
      {FakeCatalogue::Trouble::kForeignRedirect, std::string(net::kNotAllowed)},
      {FakeCatalogue::Trouble::kNotJson, "Modrinth 返回了无效数据。"},
      {FakeCatalogue::Trouble::kTooManyRequests, net::http(429, "Modrinth 请求")},
      {FakeCatalogue::Trouble::kServerError, net::http(500, "Modrinth 请求")},
  };
  for (const auto& [trouble, sentence] : cases) {
    catalogue.trouble(trouble);
    auto answer = get("/search");
    ASSERT_FALSE(answer) << sentence;
    EXPECT_EQ(answer.error(), sentence);
  }
  // Exactly the cap is still an answer, and any JSON value is one.
  catalogue.trouble(FakeCatalogue::Trouble::kExactlyAtCap);
  auto at_cap = get("/search");
  ASSERT_TRUE(at_cap) << at_cap.error();
  // The body is one JSON string that fills the cap, so its two quotes come off the length:
  // 8,388,608 - 2 = 8,388,606.
  EXPECT_EQ(at_cap->as_string().size(), 8'388'608u - 2);
  // The foreign host was never asked.
  for (const auto& request : catalogue.https().requests())
    EXPECT_NE(request.host, "catalogue.example.net");
}

TEST_F(CatalogueClient, RefusesAddressesOffTheBaseWithoutARequest) {
  // Another version, a shorter host and plain http: each differs from the base at a different
  // place.
  for (std::string url : {"https://api.modrinth.com/v1/search", "https://api.modrinth.co",
                          "http://api.modrinth.com/v2/search"}) {
    auto answer = run_task(content::catalog::modrinth::api_get(*state, url));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "无效的 Modrinth API 地址") << url;
  }
  EXPECT_TRUE(catalogue.api_requests().empty());
}

TEST_F(CatalogueClient, ResolvesTheVersionWithOneClearFile) {
  auto file = [](std::string name, bool primary) {
    return CatalogueFile{.filename = std::move(name), .content = "x", .primary = primary};
  };
  // Neither version marks one of its two files as primary, so the first version is the fallback.
  catalogue.add(
      {.id = "two",
       .versions = {{.id = "v1", .files = {file("a.jar", false), file("b.jar", false)}},
                    {.id = "v2", .files = {file("c.jar", false), file("d.jar", false)}}}});
  // v1 has no files and is passed over; v2 has two, but one is primary, so it wins over v3, which
  // comes later.
  catalogue.add({.id = "clear",
                 .versions = {{.id = "v1", .files = {}},
                              {.id = "v2", .files = {file("a.jar", false), file("b.jar", true)}},
                              {.id = "v3", .files = {file("c.jar", false)}}}});
  // Its loader does not match the filter, so the first request finds nothing and the one without
  // loaders has to find it.
  catalogue.add(
      {.id = "pack",
       .project_type = "resourcepack",
       .versions = {{.id = "p1", .loaders = {"minecraft-old"}, .files = {file("p.zip", true)}}}});
  EXPECT_EQ(json::text_member(*resolve("two", {"fabric"}, "mods"), "id"), "v1");
  EXPECT_EQ(json::text_member(*resolve("clear", {"fabric"}, "mods"), "id"), "v2");

  // Forgets the requests of the two mods, so that the list below holds the pack's alone.
  catalogue.clear_log();
  auto pack = resolve("pack", {"minecraft"}, "resources");
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(json::text_member(*pack, "id"), "p1");
  const std::vector<std::string> asked = {
      "/project/pack/version?include_changelog=false&game_versions=%5B%221.20.1%22%5D&loaders="
      "%5B%22minecraft%22%5D",
      "/project/pack/version?game_versions=%5B%221.20.1%22%5D"};
  EXPECT_EQ(catalogue.api_targets(), asked);

  // A mod in the same place has no version.
  auto mod = resolve("pack", {"minecraft"}, "mods");
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error(), "没有适用于 Minecraft 1.20.1 的版本，请换查询词或检查加载器。");
}

TEST_F(CatalogueClient, RemembersChoicesForFiveMinutesByExactKey) {
  // The clock moves when told to, so the last fresh second, 299, and the first stale one, 300, can
  // be hit exactly.
  test_support::HeldClock clock(1'000'000);
  content::catalog::clear_compatibility_cache();
  catalogue.add(
      {.id = "m",
       .versions = {
           {.id = "v1", .loaders = {"quilt"}, .files = {{.filename = "m.jar", .content = "m"}}}}});
  // Counts the version listings sent, in other words the questions the cache could not answer.
  auto versions_asked = [&] {
    std::size_t count = 0;
    for (const auto& target : catalogue.api_targets())
      count += target.starts_with("/project/m/version");
    return count;
  };
  // The outer result says that the question was answered, the inner optional whether a version
  // fits.
  ASSERT_TRUE(compatible("m", {"quilt", "fabric"}).value().has_value());
  clock.advance(299);
  ASSERT_TRUE(compatible("m", {"quilt", "fabric"}).value().has_value());
  EXPECT_EQ(versions_asked(), 1u);
  // Another loader order is another question.
  ASSERT_TRUE(compatible("m", {"fabric", "quilt"}).value().has_value());
  EXPECT_EQ(versions_asked(), 2u);
  clock.advance(1);
  ASSERT_TRUE(compatible("m", {"quilt", "fabric"}).value().has_value());
  // At 300 seconds the first entry is stale and asked again; the swapped loader order was a
  // question of its own, hence three.
  EXPECT_EQ(versions_asked(), 3u);

  // "No version" is remembered too; a stamp in the future counts as fresh.
  EXPECT_EQ(compatible("m", {"forge"}).value(), std::nullopt);
  clock.advance(-1000);
  EXPECT_EQ(compatible("m", {"forge"}).value(), std::nullopt);
  // The first forge question is the fourth request; the second, asked with the clock 1000 seconds
  // before the entry's stamp, adds none.
  EXPECT_EQ(versions_asked(), 4u);
  // Other failures are not remembered.
  catalogue.trouble(FakeCatalogue::Trouble::kServerError);
  EXPECT_FALSE(compatible("m", {"neoforge"}));
  catalogue.trouble(FakeCatalogue::Trouble::kNone);
  // Had the server error been stored, this would fail instead of giving an empty choice.
  EXPECT_EQ(compatible("m", {"neoforge"}).value(), std::nullopt);
}

TEST_F(CatalogueClient, EnvironmentsByKind) {
  auto mods = content::catalog::content_environment(*state, "inst", "mods");
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ(mods->game_version, "1.20.1");
  EXPECT_EQ(mods->loaders, std::vector<std::string>{"fabric"});
  EXPECT_EQ(content::catalog::content_environment(*state, "inst", "resources")->loaders,
            std::vector<std::string>{"minecraft"});
  // An empty list means that no shader loader was found, which is a valid environment here and not
  // an error.
  EXPECT_TRUE(content::catalog::content_environment(*state, "inst", "shaders")->loaders.empty());
  put_mod("iris.jar", "iris");
  // The shader loader comes from the mods in the instance, so adding Iris changes the answer at
  // once.
  EXPECT_EQ(content::catalog::content_environment(*state, "inst", "shaders")->loaders,
            std::vector<std::string>{"iris"});
  EXPECT_EQ(content::catalog::content_environment(*state, "inst", "maps").error(),
            "未知的下载类型");
  EXPECT_FALSE(content::catalog::content_environment(*state, "nobody", "mods"));
}

}  // namespace

}  // namespace content::catalog
