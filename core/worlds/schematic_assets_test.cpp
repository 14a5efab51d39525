/*
 * Checks the asset search, its limits and model inheritance against real folders and ZIP files in
 * a temporary directory. Each test fills an Instance with packs, a client jar and mods, builds
 * Assets from it, and reads back contents that tell which source answered. The sources are fixed
 * once Assets is built, so options.txt, the packs and the mods must be written before that. The
 * limit tests sit right at the edge, with one case that just fits and one that just fails.
 */
#include "core/worlds/schematic_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/block_assets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace fs = std::filesystem;
using namespace worlds::schematics;
using test_support::write_file;
using test_support::write_zip;

namespace {

// One path stored in several sources with different contents, so the text read back names the
// source that won.
constexpr std::string_view kProbe = "assets/minecraft/textures/block/probe.txt";

// Only the game folder is created; a test that needs the jar has to write it itself.
struct Instance {
  test_support::TempDir dir;
  fs::path game = dir / "game";
  fs::path jar = dir / "versions" / "client.jar";

  Instance() { fs::create_directories(game); }
  // Puts the packs line between two others, so it has to be found by its key and not by its place.
  void options(std::string_view packs_line) {
    write_file(game / "options.txt", "version:3465\n" + std::string(packs_line) + "\nlang:en_us\n");
  }
  Assets assets() const { return Assets::for_instance(game, jar); }
};

// From the five listed names only "b" and "a.zip" remain, in reverse order: "vanilla" and "fabric"
// lack the "file/" prefix and "gone.zip" is not on disk.
TEST(SchematicAssets, PacksOnTopFirstThenTheJarThenModsInPathOrder) {
  Instance instance;
  instance.options(R"(resourcePacks:["vanilla","file/a.zip","fabric","file/b","file/gone.zip"])");
  write_zip(instance.game / "resourcepacks" / "a.zip", {{std::string(kProbe), "pack a"}});
  fs::create_directories(instance.game / "resourcepacks" / "b");
  write_zip(instance.jar, {{std::string(kProbe), "jar"}});
  write_zip(instance.game / "mods" / "b.jar", {{"assets/x/models/m.json", "mod b"}});
  write_zip(instance.game / "mods" / "a.jar", {{"assets/x/models/m.json", "mod a"}});
  // The extension check is case-sensitive, so this one is no source, and neither is the symlink
  // made next.
  write_file(instance.game / "mods" / "c.JAR", "not counted");
  fs::create_symlink(instance.game / "mods" / "a.jar", instance.game / "mods" / "link.jar");

  Assets assets = instance.assets();
  const std::vector<fs::path> expected = {
      instance.game / "resourcepacks" / "b", instance.game / "resourcepacks" / "a.zip",
      instance.jar, instance.game / "mods" / "a.jar", instance.game / "mods" / "b.jar"};
  EXPECT_EQ(assets.sources(), expected);

  // The folder pack has no copy, so the ZIP pack's wins over the jar's.
  EXPECT_EQ(assets.read(kProbe, 100), "pack a");
  // Written after the first read, yet it wins the second: found files are not cached, and folder
  // packs are looked into each time.
  write_file(instance.game / "resourcepacks" / "b" / kProbe, "pack b");
  EXPECT_EQ(assets.read(kProbe, 100), "pack b");
  // b.jar was written first, so this shows that path order decides and not the order of creation.
  EXPECT_EQ(assets.read("assets/x/models/m.json", 100), "mod a");
}

// Of p0 to p9 the first two are cut, which leaves p9 down to p2.
TEST(SchematicAssets, OnlyTheLastEightPackEntriesCount) {
  Instance instance;
  std::string line = "resourcePacks:[";
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(instance.game / "resourcepacks" / ("p" + std::to_string(i)));
    line += (i ? ",\"file/p" : "\"file/p") + std::to_string(i) + "\"";
  }
  instance.options(line + "]");
  std::vector<fs::path> expected;
  for (int i = 9; i >= 2; --i)
    expected.push_back(instance.game / "resourcepacks" / ("p" + std::to_string(i)));
  // The jar is expected though it was never written, since building the source list does not check
  // for it.
  expected.push_back(instance.jar);
  EXPECT_EQ(instance.assets().sources(), expected);
}

// Each line gets a fresh instance in which the pack folder does exist, so only the line itself can
// be the reason that no pack shows up.
TEST(SchematicAssets, UnusablePackListsMeanNoPacks) {
  const std::vector<std::string> lines = {
      R"(resourcePacks:["file/p",3])",   // not all texts
      R"(resourcePacks:"file/p")",       // not a list
      R"(resourcePacks:["file/p")",      // bad JSON
      R"(resourcePacks:["file/../p"])",  // leaves the packs folder
      R"(resourcePackz:["file/p"])",     // no such line
      "resourcePacks:[\"file/p\"]\xff",  // not UTF-8
  };
  for (const std::string& line : lines) {
    Instance instance;
    fs::create_directories(instance.game / "resourcepacks" / "p");
    // The target of "file/../p": with this folder in place, the entry is dropped for leaving
    // resourcepacks and not for being absent.
    fs::create_directories(instance.game / "p");
    instance.options(line);
    EXPECT_EQ(instance.assets().sources(), std::vector<fs::path>{instance.jar}) << line;
  }
}

// The pack's copy has 200 bytes and the jar's 100. A limit of 100 skips the first and just fits
// the second; a limit of 99 fits neither, so the path counts as missing.
TEST(SchematicAssets, MissingPathsAreRememberedAndOversizedCopiesSkipped) {
  Instance instance;
  instance.options(R"(resourcePacks:["file/big"])");
  write_file(instance.game / "resourcepacks" / "big" / kProbe, std::string(200, 'b'));
  write_zip(instance.jar, {{std::string(kProbe), std::string(100, 'j')}});
  Assets assets = instance.assets();

  EXPECT_EQ(assets.read(kProbe, 100), std::string(100, 'j'));
  EXPECT_EQ(assets.read(kProbe, 99).error(), "缺少游戏资源：" + std::string(kProbe));
  // Both copies would fit in 1000 bytes, but the miss before is remembered by path and answers
  // first.
  EXPECT_EQ(assets.read(kProbe, 1000).error(), "游戏资源不存在");
  // Only the one successful read is charged; the skipped copies cost nothing.
  EXPECT_EQ(assets.total(), 100u);
}

// Sixteen reads of 2,097,152 bytes make exactly 33,554,432, the whole budget, and all of them
// succeed.
TEST(SchematicAssets, ReadBudgetEndsAllLaterReads) {
  Instance instance;
  test_support::ZipEntries entries;
  for (int i = 0; i < 17; ++i)
    entries.emplace_back("assets/minecraft/big/" + std::to_string(i), std::string(2'097'152, 'x'));
  entries.emplace_back("assets/minecraft/small", "s");
  write_zip(instance.jar, entries);
  Assets assets = instance.assets();

  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(assets.read("assets/minecraft/big/" + std::to_string(i), 2'097'152)) << i;
  EXPECT_EQ(assets.total(), 33'554'432u);
  // The budget is full but not exceeded here; the check before the search refuses this read and
  // the one-byte read after it alike.
  EXPECT_EQ(assets.read("assets/minecraft/big/16", 2'097'152).error(), kAssetsOverBudget);
  EXPECT_EQ(assets.read("assets/minecraft/small", 10).error(), kAssetsOverBudget);
}

// The broken jar comes before the mod in the search, so the mod's copy is found only if the failed
// opening does not end the read.
TEST(SchematicAssets, ArchivesThatAreNoZipAreSkipped) {
  Instance instance;
  write_file(instance.jar, "not a zip at all, but long enough to look at its end");
  write_zip(instance.game / "mods" / "m.jar", {{std::string(kProbe), "mod"}});
  Assets assets = instance.assets();
  EXPECT_EQ(assets.read(kProbe, 100), "mod");
  // The second read takes the other route: the jar is already in the refused set and the mod's
  // archive is still open.
  EXPECT_EQ(assets.read(kProbe, 100), "mod");
}

// An empty expected path marks a name that must be refused.
TEST(SchematicAssets, ResourceLocations) {
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"stone", "assets/minecraft/models/stone.json"},
      {"block/stone", "assets/minecraft/models/block/stone.json"},
      {"my_mod:block/ore-1.b", "assets/my_mod/models/block/ore-1.b.json"},
      {"a:b:c", ""},  // a colon in the path
  };
  for (const auto& [resource, path] : valid) {
    auto result = location(resource, "models", "json");
    if (path.empty()) {
      EXPECT_EQ(result.error(), kLocationInvalid) << resource;
    } else {
      EXPECT_EQ(result, path) << resource;
    }
  }
  // Covers empty parts, upper case, a space, and the "." and ".." segments, whose characters alone
  // would pass.
  for (std::string_view bad : {"", ":stone", "minecraft:", "Minecraft:stone", "stone/", "a//b",
                               "a/../b", "./a", "minecraft:block/Stone", "with space"}) {
    EXPECT_EQ(location(bad, "models", "json").error(), kLocationInvalid) << bad;
  }
  // Longest path and namespace that pass, 220 and 64 characters, each with its neighbour one
  // longer that does not.
  EXPECT_TRUE(location(std::string(220, 'a'), "models", "json"));
  EXPECT_FALSE(location(std::string(221, 'a'), "models", "json"));
  EXPECT_TRUE(location(std::string(64, 'n') + ":a", "models", "json"));
  EXPECT_FALSE(location(std::string(65, 'n') + ":a", "models", "json"));
}

// A jar with the given models under assets/minecraft/models/.
Assets with_models(Instance& instance, const test_support::ZipEntries& models) {
  // Names are given without folder or extension, the way a "parent" member refers to them.
  test_support::ZipEntries entries;
  for (const auto& [name, content] : models)
    entries.emplace_back("assets/minecraft/models/" + name + ".json", content);
  write_zip(instance.jar, entries);
  return instance.assets();
}

// The child keeps "a" from its base, replaces "b", and drops "c" because 5 is not text.
TEST(SchematicAssets, ModelsInheritTexturesAndElements) {
  Instance instance;
  Assets assets = with_models(
      instance, {{"base", R"({"textures": {"a": "x:one", "b": "x:two"}, "elements": [{}, {}]})"},
                 {"child", R"({"parent": "base", "textures": {"b": "x:three", "c": 5}})"},
                 {"own", R"({"parent": "base", "elements": [{}]})"}});
  std::vector<std::string> chain;
  auto child = assets.model("child", chain);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(*child->textures,
            (std::map<std::string, std::string>{{"a", "x:one"}, {"b", "x:three"}}));
  EXPECT_EQ(child->elements->size(), 2u);
  auto base = assets.model("base", chain);
  EXPECT_EQ(base->elements, child->elements);  // shared, not copied
  // One element replaces the base's two, while the untouched textures remain the same shared map;
  // the next check compares pointers.
  auto own = assets.model("own", chain);
  EXPECT_EQ(own->elements->size(), 1u);
  EXPECT_EQ(own->textures, base->textures);
  // The same chain served three loads, so each one must have taken its names off again.
  EXPECT_TRUE(chain.empty());
}

// Each case gives the model to load and the error expected, with an empty text for one that loads.
// In the loop, loop_a asks for loop_b, which asks for loop_a again while that is still in the
// chain.
TEST(SchematicAssets, ModelRefusals) {
  Instance instance;
  test_support::ZipEntries models = {
      {"loop_a", R"({"parent": "loop_b"})"},
      {"loop_b", R"({"parent": "loop_a"})"},
      {"chest", R"({"parent": "builtin/entity"})"},
      {"sign", R"({"parent": "minecraft:builtin/generated"})"},
      {"broken", R"({"parent": )"},
      {"elements", R"({"elements": [)" +
                       [] {
                         // One "{}" and 128 more make 129 elements, one over the limit; the
                         // texture name of 129 letters is one over its own.
                         std::string list = "{}";
                         for (int i = 1; i < 129; ++i) list += ",{}";
                         return list;
                       }() +
                       "]}"},
      {"textures", R"({"textures": {")" + std::string(129, 'v') + R"(": "x"}})"},
  };
  // p0 has 15 parents (16 models): loads; q0 has 16 parents: too deep.
  for (int i = 0; i < 16; ++i)
    models.emplace_back("p" + std::to_string(i),
                        i == 15 ? "{}" : R"({"parent": "p)" + std::to_string(i + 1) + R"("})");
  // When q16 is asked for, the chain already holds q0 to q15, which is 16 names, so it is refused;
  // p15 meets only 15.
  for (int i = 0; i < 17; ++i)
    models.emplace_back("q" + std::to_string(i),
                        i == 16 ? "{}" : R"({"parent": "q)" + std::to_string(i + 1) + R"("})");
  Assets assets = with_models(instance, models);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"loop_a", std::string(kModelChainTooLong)}, {"chest", std::string(kBuiltinModel)},
      {"sign", std::string(kBuiltinModel)},        {"broken", std::string(kModelJsonInvalid)},
      {"elements", std::string(kTooManyElements)}, {"textures", std::string(kTooManyModelTextures)},
      {"q0", std::string(kModelChainTooLong)},     {"p0", ""},
  };
  for (const auto& [name, error] : cases) {
    std::vector<std::string> chain;
    auto model = assets.model(name, chain);
    EXPECT_EQ(model ? "" : model.error(), error) << name;
    // Holds for the refused models too, as the name is taken off on failure as well.
    EXPECT_TRUE(chain.empty()) << name;
  }
}

}  // namespace
