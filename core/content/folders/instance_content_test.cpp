/*
 * Exercises the listing, capability checks, name rules and import against a catalogue instance
 * built on disk. The fixture's helpers run the plain functions directly, without the coroutine
 * commands and their lock, and reduce a listing to short "name:on" or "name:off" texts. Tests
 * write settings files, version files and archives, then compare the rows, flags or exact
 * user-facing error texts. Steps within a test build on the files left by earlier ones, so their
 * order matters.
 */
#include "core/content/folders/instance_content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/zip_files.h"

namespace content::folders {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;

namespace {

// Every helper works on the instance "inst" of the base fixture.
class ContentFolders : public test_support::CatalogueInstance {
 protected:
  json::value listing(std::string_view kind) {
    auto listed = content::folders::list(*state, "inst", kind);
    // The error text is only evaluated when the expectation fails. A failed listing then yields
    // JSON null, so the error is never used as a value.
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : json::value();
  }
  // name:enabled for every listed item, in order.
  std::vector<std::string> rows(std::string_view kind) {
    std::vector<std::string> out;
    const json::value listed = listing(kind);
    for (const json::value& item : listed.at("items").as_array())
      out.push_back(std::string(item.at("name").as_string()) + ":" +
                    (item.at("enabled").as_bool() ? "on" : "off"));
    return out;
  }
  // Hides the function of the same name in the namespace, so the body has to call it with its full
  // qualification.
  Result<std::uint64_t> import(std::string_view kind, const std::vector<std::string>& paths) {
    return content::folders::import(*state, "inst", kind, paths);
  }
  // Looks for the prefix that import_one gives its staging files; change both together. A missing
  // folder counts as having none.
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".import-"))
          out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(ContentFolders, ListsEachKindByItsOwnRules) {
  const fs::path mods = game_dir / "mods";
  write_file(mods / "b.jar", "b");
  write_file(mods / "Mod.JAR", "m");
  write_file(mods / "a.jar.DISABLED", "a");
  write_file(mods / ".import-1234.jar", "x");
  write_file(mods / "notes.txt", "n");
  fs::create_symlink(mods / "b.jar", mods / "link.jar");
  // Three of the six entries drop out: the dot file, the text file and the link. "Mod.JAR" comes
  // last because sorting uses "mod.jar".
  EXPECT_EQ(rows("mods"),
            (std::vector<std::string>{"a.jar.DISABLED:off", "b.jar:on", "Mod.JAR:on"}));

  const fs::path packs = game_dir / "resourcepacks";
  write_file(packs / "One.zip", "1");
  write_file(packs / "two.zip", "2");
  write_file(packs / "three.ZIP", "3");
  fs::create_directories(packs / "Folder");
  // Covers both spellings of an enabled pack, with and without "file/". "vanilla" matches no entry
  // in the folder and so adds no row.
  write_file(game_dir / "options.txt", R"(resourcePacks:["vanilla","file/One.zip","two.zip"])");
  EXPECT_EQ(rows("resources"),
            (std::vector<std::string>{"Folder:off", "One.zip:on", "three.ZIP:off", "two.zip:on"}));
  write_file(game_dir / "options.txt", R"(resourcePacks:["file/One.zip",3])");
  // Row 1 is One.zip, since "folder" sorts before "one.zip".
  EXPECT_EQ(rows("resources")[1], "One.zip:off");  // not a list of texts: nothing enabled

  const fs::path shots = game_dir / "screenshots";
  for (const char* name : {"a.png", "b.JPG", "c.jpeg", "d.gif"}) write_file(shots / name, "x");
  EXPECT_EQ(rows("screenshots"), (std::vector<std::string>{"a.png:on", "b.JPG:on", "c.jpeg:on"}));

  // A missing folder lists empty and stays missing.
  EXPECT_TRUE(listing("shaders").at("items").as_array().empty());
  EXPECT_FALSE(fs::exists(game_dir / "shaderpacks"));
  // An unknown kind is an error, unlike a known kind whose folder is missing.
  EXPECT_EQ(content::folders::list(*state, "inst", "maps").error(), "未知的内容分类");

  const json::value result = listing("mods");
  EXPECT_EQ(result.at("mods"), json::value(true));
  EXPECT_EQ(result.at("shaders"), json::value(false));
  EXPECT_EQ(result.at("simulation"), json::value(true));
  EXPECT_EQ(result.at("version"), json::value("1.20.1"));
  EXPECT_EQ(result.at("running"), json::value(false));
  // options.txt holds only the pack list at this point, so these numbers are what the reader
  // supplies when the video keys are absent.
  EXPECT_EQ(json::compact(result.at("video")),
            R"({"brightness":50,"fov":70,"render_distance":8,"simulation_distance":5})");
  // Item 1 is b.jar, written above with one byte.
  EXPECT_EQ(result.at("items").at(1).at("size"), json::value(1));
  // Checks the unit: a present-day time in seconds would be about a thousand times too small to
  // pass.
  EXPECT_GT(result.at("items").at(1).at("modified").as_uint64(), 1'600'000'000'000u);

  // An oversized options.txt fails every kind.
  write_file(game_dir / "options.txt", std::string(2'097'153, 'x'));
  // The file is 2 × 1024 × 1024 + 1 = 2,097,153 bytes, one above the limit. Screenshots fail too,
  // because options.txt is read before any folder.
  for (std::string_view kind : {"mods", "resources", "shaders", "screenshots"})
    EXPECT_EQ(content::folders::list(*state, "inst", kind).error(),
              "配置文件超过 2 MB，请在编辑器中检查。");
}

// A folder with more entries than are read says so: a mods folder past the
// entries whose mods are read, any folder past the entries listed.
TEST_F(ContentFolders, AFolderWithMoreEntriesThanAreReadSaysSo) {
  struct Case {
    std::string kind, folder, extension;
    std::size_t entries;
    bool more;
  };
  // Each limit is tested at its edge. 1024 mods are complete and 1025 are not, while 1025 resource
  // packs are still fine because only the 2000-entry listing limit applies to them.
  const std::vector<Case> cases = {
      {"mods", "mods", ".jar", 0, false},
      {"mods", "mods", ".jar", kMaxScannedMods, false},
      {"mods", "mods", ".jar", kMaxScannedMods + 1, true},
      {"resources", "resourcepacks", ".zip", kMaxScannedMods + 1, false},
      {"resources", "resourcepacks", ".zip", kMaxListedEntries, false},
      {"resources", "resourcepacks", ".zip", kMaxListedEntries + 1, true},
  };
  for (const Case& c : cases) {
    const fs::path folder = game_dir / c.folder;
    // Clears the files of the previous case, which would otherwise add to the count.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Empty files are enough: the listing goes by name, and the scan for loaders skips a JAR it
    // cannot open.
    for (std::size_t i = 0; i < c.entries; ++i)
      write_file(folder / ("e" + std::to_string(i) + c.extension), "");
    EXPECT_EQ(listing(c.kind).at("more"), json::value(c.more)) << c.kind << " " << c.entries;
  }
}

TEST_F(ContentFolders, FindsShaderLoadersAndTheirSelectedPack) {
  const fs::path packs = game_dir / "shaderpacks";
  write_file(packs / "BSL.zip", "b");
  write_file(packs / "Sildurs.zip", "s");
  EXPECT_TRUE(content::folders::shader_loaders(*state, instance)->empty());
  EXPECT_EQ(content::folders::check_support(*state, instance, "shaders").error(),
            "未检测到 Iris 或 OptiFine。安装兼容的光影组件后可管理光影包。");

  // A single known class path inside the JAR is enough to be recognised as OptiFine; the file's
  // name plays no part.
  write_zip(game_dir / "mods/optifine.jar", {{"net/optifine/Config.class", "c"}});
  write_file(game_dir / "optionsshaders.txt", "shaderPack=Sildurs.zip\n");
  EXPECT_EQ(rows("shaders"), (std::vector<std::string>{"BSL.zip:off", "Sildurs.zip:on"}));

  put_mod("iris.jar", "iris");
  // The order is fixed by shader_loaders, not by which JAR was added first.
  EXPECT_EQ(content::folders::shader_loaders(*state, instance).value(),
            (std::vector<std::string>{"iris", "optifine"}));
  // With Iris its own file decides.
  EXPECT_EQ(rows("shaders"), (std::vector<std::string>{"BSL.zip:off", "Sildurs.zip:off"}));
  // Each pair is the content of iris.properties and the expected first row. BSL.zip is that row
  // throughout, as it sorts before Sildurs.zip. optionsshaders.txt still names Sildurs.zip, but is
  // no longer consulted.
  const std::pair<std::string, std::string> iris_files[] = {
      {"shaderPack=BSL.zip\n", "BSL.zip:on"},
      {"shaderPack=BSL.zip\nenableShaders=false\n", "BSL.zip:off"},
      {"shaderPack=BSL.zip\nenableShaders=true\n", "BSL.zip:on"},
      {"shaderPack=OFF\n", "BSL.zip:off"},
      {"shaderPack=bsl.zip\n", "BSL.zip:off"},  // names match exactly
  };
  for (const auto& [file, first] : iris_files) {
    write_file(game_dir / "config/iris.properties", file);
    EXPECT_EQ(rows("shaders")[0], first) << file;
  }
  // Disabled mods are not looked into; a broken JAR counts as none.
  fs::rename(game_dir / "mods/iris.jar", game_dir / "mods/iris.jar.disabled");
  write_file(game_dir / "mods/broken.jar", "no zip");
  // OptiFine is still found, so neither the renamed nor the broken JAR stopped the scan.
  EXPECT_EQ(content::folders::shader_loaders(*state, instance).value(),
            (std::vector<std::string>{"optifine"}));
}

TEST_F(ContentFolders, ModLoadersComeFromTheVersionLibraries) {
  set_loader("vanilla");
  EXPECT_EQ(content::folders::check_support(*state, instance, "mods").error(),
            "此实例未检测到模组加载器，不能管理模组。");
  // Missing loader support blocks check_support but not the listing, which only reports it as a
  // flag.
  EXPECT_FALSE(listing("mods").at("mods").as_bool());
  // "FabricMC" appears only in a note, which shows that any field counts for mod loaders. OptiFine
  // is found through the library name alone, with no JAR in the mods folder.
  write_file(dir / "data/cache/versions/1.20.1/1.20.1.json",
             R"({"id":"1.20.1","libraries":[{"name":"x","note":"built on FabricMC"},)"
             R"({"name":"OptiFine:OptiFine:1.20.1_HD_U_I6"}]})");
  auto found = content::folders::capabilities(*state, instance);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->mods);
  EXPECT_TRUE(found->optifine);
}

TEST_F(ContentFolders, ImportsWithoutEverReplacingOrLeavingStagingFiles) {
  const fs::path src = dir / "src";
  write_zip(src / "a.jar", {{"fabric.mod.json", "{}"}});
  write_zip(src / "b.jar", {{"fabric.mod.json", "{}"}});
  write_file(src / "not-zip.jar", "plain");
  // Placed before the import so that the second source meets an existing target.
  write_file(game_dir / "mods/b.jar", "the player's own");
  auto imported = import("mods", {(src / "a.jar").string(), (src / "b.jar").string()});
  ASSERT_FALSE(imported);
  // The count is 1 because a.jar was copied before b.jar failed, and it stays in place.
  EXPECT_EQ(imported.error(), "「b.jar」已存在，已导入 1 个文件；请检查文件夹后再试。");
  EXPECT_EQ(read_file(game_dir / "mods/a.jar"), read_file(src / "a.jar"));
  EXPECT_EQ(read_file(game_dir / "mods/b.jar"), "the player's own");

  fs::create_symlink(src / "a.jar", src / "link.jar");
  write_zip(src / "pack.zip", {{"assets/x.png", "x"}});
  write_zip(src / "good.zip", {{"pack.mcmeta", "{}"}});
  // Each path passes the checks that come before the one it is meant to trip, so the sentence
  // shows which check refused it. pack.zip, for instance, is a real archive: it fails for mods by
  // its extension and for resources by its missing pack.mcmeta.
  struct Case {
    std::string kind;
    std::string path;
    std::string sentence;
  } cases[] = {
      {"mods", (src / "link.jar").string(), "请选择小于 512 MB 的普通文件。"},
      {"mods", src.string(), "请选择小于 512 MB 的普通文件。"},
      {"mods", (src / "pack.zip").string(), "模组需要 JAR 文件，资源包和光影包需要 ZIP 文件。"},
      {"mods", (src / "not-zip.jar").string(), "文件不是有效的 JAR / ZIP 压缩包"},
      {"resources", (src / "pack.zip").string(), "资源包根目录缺少 pack.mcmeta。"},
      {"resources", (src / "a.jar").string(), "模组需要 JAR 文件，资源包和光影包需要 ZIP 文件。"},
      {"screenshots", (src / "a.jar").string(), "截图请从游戏中生成。"},
      {"shaders", (src / "good.zip").string(),
       "未检测到 Iris 或 OptiFine。安装兼容的光影组件后可管理光影包。"},
  };
  for (const auto& c : cases) {
    auto result = import(c.kind, {c.path});
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.sentence) << c.path;
  }
  // One good archive gives a count of 1, and the copy must match the source byte for byte.
  EXPECT_EQ(import("resources", {(src / "good.zip").string()}), 1u);
  EXPECT_EQ(read_file(game_dir / "resourcepacks/good.zip"), read_file(src / "good.zip"));

  // 101 files fail before the first copy.
  std::vector<std::string> many(101, (src / "good.zip").string());
  // good.zip is already in the folder by now, so a copy attempt would report an existing target
  // instead. This sentence proves that the count is checked first.
  EXPECT_EQ(import("resources", many).error(), "一次最多导入 100 个文件。");
  EXPECT_TRUE(leftovers(game_dir / "mods").empty());
  EXPECT_TRUE(leftovers(game_dir / "resourcepacks").empty());

  // A running game's folders are left alone.
  (**state->running_games.lock())["inst"] = state::RunningGame{1};
  // a.jar also exists already, yet the running game is what gets reported, because that check
  // comes before any source is looked at.
  EXPECT_EQ(import("mods", {(src / "a.jar").string()}).error(),
            "请先在游戏中保存并退出，再修改实例文件。");
  // Listing remains possible while the game runs.
  EXPECT_EQ(listing("mods").at("running"), json::value(true));
}

TEST_F(ContentFolders, ItemNamesAreOneHarmlessComponent) {
  // One example for each rule: empty, leading dot, either separator, control character and invalid
  // UTF-8. "x\xC2\x80y" is valid UTF-8 but holds U+0080, so it is caught by the control test and
  // not by the encoding test.
  for (std::string_view bad :
       {"", ".hidden", "a/b", "a\\b", "..", "tab\there", "x\xC2\x80y", "\xff"})
    EXPECT_EQ(content::folders::item_path(game_dir, "mods", bad).error(), "文件名无效") << bad;
  // Only the path is built; no such file has to exist.
  EXPECT_EQ(content::folders::item_path(game_dir, "shaders", "ok.zip").value(),
            game_dir / "shaderpacks/ok.zip");
  EXPECT_EQ(content::folders::item_path(game_dir, "maps", "ok").error(), "未知的内容分类");
}

}  // namespace

}  // namespace content::folders
