/*
 * Checks the by-name install from its pure parts up to whole installs. The first tests call the
 * hit picker and the file-name rules directly with tables of inputs; the others run on a fixture
 * with an instance and a fake catalogue, so that they can count the requests sent and look at the
 * files left on disk. A typical one registers projects, runs an install to its end and compares
 * the returned sentence and the folders.
 */
#include "core/content/catalog/by_name_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/content/catalog/environment.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/digests.h"
#include "tests/support/run_task.h"
#include "tests/support/zip_files.h"

namespace content::catalog {

namespace fs = std::filesystem;
using test_support::CatalogueFile;
using test_support::CatalogueProject;
using test_support::read_file;
using test_support::run_task;

namespace {

TEST(ByNamePicks, PicksTheHitTheNameMeans) {
  // The order matters: the first hit is the fallback when nothing matches, so the first id in a
  // result can mean either a match or none.
  const json::array hits = {
      json::object{{"slug", "sodium"}, {"project_id", "AANobbMI"}, {"title", "Sodium"}},
      json::object{{"slug", "iris"}, {"project_id", "YL57xq9U"}, {"title", "Iris Shaders"}},
      json::object{{"slug", "ÄPFEL"}, {"project_id", "apf"}, {"title", "ÄPFEL Mod"}},
  };
  // A given project text outranks the query and is matched by id, slug or title, with outer spaces
  // and letter case ignored as in " iris " and "IRIS SHADERS"; a blank one counts as absent.
  struct Case {
    std::string query;
    std::optional<std::string> project;
    std::string id;
  } cases[] = {
      {"anything", "YL57xq9U", "YL57xq9U"},
      {"anything", " iris ", "YL57xq9U"},
      {"anything", "IRIS SHADERS", "YL57xq9U"},
      {"anything", "unknown", "unknown"},  // the project text itself
      {" IRIS SHADERS ", std::nullopt, "YL57xq9U"},
      {"äpfel mod", std::nullopt, "apf"},  // titles compare fully lower-cased
      {"no match", std::nullopt, "AANobbMI"},
      {"Sodium", "  ", "AANobbMI"},
  };
  for (const auto& c : cases) {
    auto hit = content::catalog::modrinth::pick_hit(hits, c.query, c.project);
    ASSERT_TRUE(hit) << c.query;
    EXPECT_EQ(json::text_member(*hit, "project_id"), c.id) << c.query;
  }
  // With no hits there is nothing to fall back on, so the result is an error that quotes the
  // query.
  EXPECT_EQ(content::catalog::modrinth::pick_hit({}, "x y", std::nullopt).error(),
            "Modrinth 上没有找到与「x y」匹配的内容。");
}

TEST(ByNamePicks, FileNamesAndDownloadNamesStayInTheirFolder) {
  // Two refusals are kept apart: one for a path whose last part gives no name or is not valid
  // UTF-8, the other for a name that was found but may not be used. The length limit counts the
  // extension: 176 + 4 = 180 bytes pass, 177 + 4 = 181 do not.
  const std::pair<std::string, std::string> names[] = {
      {"mod.jar", "mod.jar"},
      {"../evil.jar", "evil.jar"},
      {"mods/evil.jar", "evil.jar"},
      {"a/./", "a"},
      {"..", "文件名无效"},
      {"", "文件名无效"},
      {"a/..", "文件名无效"},
      {"\xff.jar", "文件名无效"},
      {".hidden.jar", "下载文件名不安全。"},
      {"a\\b.jar", "下载文件名不安全。"},
      {"tab\t.jar", "下载文件名不安全。"},
      {"c1\xC2\x85.jar", "下载文件名不安全。"},
      {std::string(177, 'x') + ".jar", "下载文件名不安全。"},
      {std::string(176, 'x') + ".jar", std::string(176, 'x') + ".jar"},
  };
  for (const auto& [name, expected] : names) {
    auto safe = content::catalog::modrinth::safe_filename(name);
    EXPECT_EQ(safe ? *safe : safe.error(), expected) << name;
  }
  // The prefix ends after eight characters here; when the id has no plain characters it is empty
  // and the dash stays.
  EXPECT_EQ(content::catalog::modrinth::download_name("P7dR8mSH-long", "a.jar"), "P7dR8mSH-a.jar");
  EXPECT_EQ(content::catalog::modrinth::download_name("../../..", "a.jar"), "-a.jar");
  EXPECT_EQ(content::catalog::modrinth::download_name("中文id_x", "a.jar"), "id_x-a.jar");
}

class ByName : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    // The cache of chosen versions is not part of the fixture's state, so a choice from one test
    // could answer another that uses the same project id.
    content::catalog::clear_compatibility_cache();
  }
  static CatalogueFile jar(std::string name) {
    return {.filename = name, .content = test_support::zip_bytes({{"fabric.mod.json", "{}"}})};
  }
  // The version id and the title are derived from the project id; the success sentence is checked
  // against that title.
  void add_mod(std::string id, std::string slug, CatalogueFile file,
               std::vector<std::string> loaders = {"fabric"}) {
    catalogue.add(
        {.id = id,
         .slug = slug,
         .title = "Title " + id,
         .versions = {
             {.id = id + "-v", .loaders = std::move(loaders), .files = {std::move(file)}}}});
  }
  Result<std::string> install(std::string kind, std::string query,
                              std::optional<std::string> project) {
    return run_task(content::catalog::modrinth::install_for_instance(
        *state, "inst", std::move(kind), std::move(query), std::move(project),
        std::make_shared<std::atomic<bool>>(false)));
  }
  std::size_t searches() {
    std::size_t count = 0;
    for (const auto& target : catalogue.api_targets()) count += target.starts_with("/search");
    return count;
  }
  fs::path downloads() { return dir / "data/downloads/modrinth"; }
};

TEST_F(ByName, SearchesWithThePlainProjectTypeFacetAndABoundedLimit) {
  auto spaces = run_task(content::catalog::modrinth::search(*state, "   ", "mods", 5));
  EXPECT_EQ(spaces.error(), "搜索词须为 1–120 个字符。");
  EXPECT_FALSE(
      run_task(content::catalog::modrinth::search(*state, std::string(121, 'x'), "mods", 5)));
  ASSERT_TRUE(run_task(content::catalog::modrinth::search(*state, " fabric api ", "mods", 0)));
  ASSERT_TRUE(run_task(content::catalog::modrinth::search(*state, "x", "shaders", 50)));
  // Both refused searches are missing from this list, so they sent nothing. Limits are pulled into
  // 1 to 20: 0 becomes 1 and 50 becomes 20. Decoded, the first facet is [["project_type:mod"]],
  // unlike the terms `facet` builds, which quote the value.
  const std::vector<std::string> sent = {
      "/search?query=fabric%20api&facets=%5B%5B%22project_type%3Amod%22%5D%5D&limit=1",
      "/search?query=x&facets=%5B%5B%22project_type%3Ashader%22%5D%5D&limit=20"};
  EXPECT_EQ(catalogue.api_targets(), sent);
}

TEST_F(ByName, InstallsOneVerifiedFileAndLeavesNoDownloadBehind) {
  add_mod("P7dR8mSH", "fabric-api", jar("fabric-api-0.92.jar"));
  auto installed = install("mods", "fabric-api", "fabric-api");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "已从 Modrinth 安装「Title P7dR8mSH」到 mods（1 个文件）");
  // The instance keeps the download's name, prefixed with the project id.
  EXPECT_TRUE(fs::exists(game_dir / "mods/P7dR8mSH-fabric-api-0.92.jar"));
  EXPECT_EQ(searches(), 0u);  // the catalogue knew the project
  EXPECT_TRUE(fs::is_empty(downloads()));

  // A name that matches nothing exactly installs the first hit.
  add_mod("other", "other", jar("other.jar"));
  catalogue.set_hits({json::object{{"project_id", "other"}, {"slug", "other"}, {"title", "O"}}});
  ASSERT_TRUE(install("mods", "something", std::nullopt));
  EXPECT_TRUE(fs::exists(game_dir / "mods/other-other.jar"));
}

TEST_F(ByName, RefusesFilesItCannotVerifyOrPlace) {
  struct Case {
    CatalogueFile file;
    std::string kind;
    std::string sentence;
  } cases[] = {
      {{.filename = "a.jar", .content = "a", .omit_sha1 = true},
       "mods",
       "模组缺少有效SHA-1校验，未下载"},
      {{.filename = "a.jar", .content = "a", .sha1 = "1234"},
       "mods",
       "模组缺少有效SHA-1校验，未下载"},
      {{.filename = "a.zip", .content = "a"}, "mods", "模组文件必须是 JAR。"},
      {{.filename = ".a.jar", .content = "a"}, "mods", "下载文件名不安全。"},
      {{.filename = "a.txt", .content = "a"}, "resources", "资源包需要 ZIP 文件。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    // Type and loader follow the kind, so that the version resolves and the refusal comes from the
    // checks on its file.
    catalogue.add({.id = id,
                   .project_type = c.kind == "mods" ? "mod" : "resourcepack",
                   .versions = {{.id = id + "v",
                                 .loaders = {c.kind == "mods" ? "fabric" : "minecraft"},
                                 .files = {c.file}}}});
    auto installed = install(c.kind, "q", id);
    ASSERT_FALSE(installed) << c.sentence;
    EXPECT_EQ(installed.error(), c.sentence);
  }
  // Each refusal has to come before the file is requested, not after its bytes have arrived.
  EXPECT_EQ(catalogue.file_downloads(), 0u);
}

TEST_F(ByName, AFlippedByteOrAFailedImportKeepsTheInstanceClean) {
  CatalogueFile flipped = jar("a.jar");
  flipped.served = flipped.content;
  // One changed bit keeps the length the same, so a comparison of sizes could not notice it.
  flipped.served->back() ^= 1;
  add_mod("flip", "flip", flipped);
  EXPECT_FALSE(install("mods", "q", "flip"));
  EXPECT_FALSE(fs::exists(game_dir / "mods"));

  // Not a ZIP: the import refuses and the download stays for a look.
  add_mod("broken", "broken", {.filename = "b.jar", .content = "not a zip"});
  auto installed = install("mods", "q", "broken");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "文件不是有效的 JAR / ZIP 压缩包");
  EXPECT_EQ(read_file(downloads() / "broken-b.jar"), "not a zip");
}

TEST_F(ByName, LoadersByKindAndInstance) {
  set_loader("vanilla");
  add_mod("m", "m", jar("m.jar"));
  auto vanilla = install("mods", "q", "m");
  ASSERT_FALSE(vanilla);
  EXPECT_EQ(vanilla.error(), "没有适用于 Minecraft 1.20.1 的版本，请换查询词或检查加载器。");
  // The query value decodes to ["minecraft"]: an instance without a mod loader still asks with a
  // loader filter, which a fabric version does not meet.
  EXPECT_NE(catalogue.api_targets().back().find("loaders=%5B%22minecraft%22%5D"),
            std::string::npos);

  // The project is a mod, yet the answer is about the shader loader, so that requirement is tested
  // before the project's type matters.
  auto shaders = install("shaders", "q", "m");
  EXPECT_EQ(shaders.error(), "未检测到已启用的 Iris 或 OptiFine，请先安装光影加载组件。");

  // A resource pack may come as a JAR; a shader pack under any name.
  catalogue.add(
      {.id = "rp",
       .project_type = "resourcepack",
       .versions = {{.id = "rpv",
                     .loaders = {"minecraft"},
                     .files = {{.filename = "pack.jar",
                                .content = test_support::zip_bytes({{"pack.mcmeta", "{}"}})}}}}});
  // A different sentence from the one for a.txt above, which shows that the by-name check let the
  // JAR through.
  auto pack = install("resources", "q", "rp");
  // The import itself takes only ZIP files for packs.
  EXPECT_EQ(pack.error(), "模组需要 JAR 文件，资源包和光影包需要 ZIP 文件。");
}

}  // namespace

}  // namespace content::catalog
