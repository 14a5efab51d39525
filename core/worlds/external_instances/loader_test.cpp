/*
 * Runs loader over a table of small version documents and compares the name it returns. The rows
 * cover no mark at all, one loader's mark, and marks of two loaders at once, where the one tested
 * first must win.
 */
#include "core/worlds/external_instances/loader.h"

#include <gtest/gtest.h>

#include "tests/support/json_values.h"

namespace worlds::external_instances {

namespace {

TEST(ExternalLoader, TheFirstLoaderWhoseMarkAppearsWins) {
  struct Case {
    const char* version;
    const char* loader;
  };
  // In the NeoForge row, --fml.neoForgeVersion contains neoforge once lowered, and that is tested
  // before the net.minecraftforge: mark also present. Swapping the two in the loader table would
  // turn the result into Forge.
  const Case cases[] = {
      {R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main"})", "原版"},
      {R"({"libraries":[{"name":"net.fabricmc:fabric-loader:0.15.11"}]})", "Fabric"},
      {R"({"mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient"})", "Fabric"},
      // Quilt versions also carry Fabric's intermediary mappings.
      {R"({"libraries":[{"name":"net.fabricmc:intermediary:1.20.1"},{"name":"org.quiltmc:quilt-loader:0.26"}]})",
       "Quilt"},
      {R"({"arguments":{"game":["--fml.neoForgeVersion","20.4.1"]},"libraries":[{"name":"net.minecraftforge:forge:1"}]})",
       "NeoForge"},
      {R"({"mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher"})", "Forge"},
      {R"({"minecraftArguments":"--tweakClass cpw.mods.fml.common.launcher.FMLTweaker"})", "Forge"},
      // Marks are looked for in member names too, in any letter case.
      {R"({"ORG.QUILTMC.LOADER":true})", "Quilt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worlds::external_instances::loader(test_support::parse_json(c.version)), c.loader)
        << c.version;
}

}  // namespace

}  // namespace worlds::external_instances
