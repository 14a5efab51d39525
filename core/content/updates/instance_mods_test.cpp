/*
 * Exercises the mod list and the icon reader on files written into the fixture's instance. The
 * list test saves a doctored update cache and checks which of its fields reach the rows. The icon
 * tests build small JARs whose images differ in their bytes, so that the helper `icons` can tell
 * which entry was chosen. The last test covers the failures that end a whole call and the limit on
 * the number of names.
 */
#include "core/content/updates/instance_mods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/base/base64.h"
#include "core/base/data_url.h"
#include "core/base/paths.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/png_files.h"
#include "tests/support/run_task.h"
#include "tests/support/zip_files.h"

namespace content::updates {

namespace fs = std::filesystem;
using test_support::write_file;
using test_support::write_zip;

namespace {

std::string png_head(std::uint32_t width, std::uint32_t height) {
  // The explicit length of 16 keeps the embedded zero bytes; built as a plain C string, the text
  // would stop after the 8-byte signature. With both dimensions and the padding the result is 32
  // bytes, enough for the size check but not a complete image.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (std::uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  return bytes + std::string(8, '\0');
}

class InstanceMods : public test_support::CatalogueInstance {
 protected:
  // Which entry each name's icon came from, by its bytes.
  Result<std::map<std::string, std::string>> icons(
      std::vector<std::string> files, const std::map<std::string, std::string>& known) {
    auto found =
        test_support::run_task(content::updates::instance_mod_icons(*state, "inst", files));
    if (!found) return fail(found.error());
    std::map<std::string, std::string> out;
    for (const auto& icon : *found) {
      // Drops the data URL prefix by its length and compares the decoded bytes with the known
      // images; "?" stays when none matches.
      auto bytes = base::decode(icon.image.substr(std::string("data:image/png;base64,").size()));
      std::string which = "?";
      for (const auto& [label, content] : known)
        if (bytes == content) which = label;
      out[icon.file] = which;
    }
    return out;
  }
};

TEST_F(InstanceMods, ListsTheCheckersFindingsOnlyForUnchangedFiles) {
  put_mod("a.jar", "a");
  put_mod("b.jar", "b");
  auto listed = content::catalog::inventory(*state, "inst");
  ASSERT_TRUE(listed) << listed.error();
  // The rows start as a copy of the inventory, so their stamps match until the test changes one.
  content::updates::Cache cache{1, *listed};
  cache.rows[0].sha1 = "cached-sha1";
  cache.rows[0].project_id = "PA";
  cache.rows[0].update = content::updates::Update{"v2", "PA", "2.0"};
  cache.rows[0].icon_url = "https://cdn.modrinth.com/a.png";
  // This stamp no longer agrees with b.jar on disk, so the update set on the next line must not
  // show up in the list.
  cache.rows[1].stamp = "0:changed";
  cache.rows[1].update = content::updates::Update{"v9", "PB", "9.0"};
  ASSERT_TRUE(content::updates::write(dir / "data", "inst", cache));

  auto mods = test_support::run_task(content::updates::instance_mods(*state, "inst"));
  ASSERT_TRUE(mods) << mods.error();
  const auto& rows = mods->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::compact(rows[0].at("update")),
            R"({"name":"2.0","project_id":"PA","version_id":"v2"})");
  EXPECT_EQ(rows[0].at("project_id"), "PA");
  EXPECT_EQ(rows[0].at("icon_url"), "https://cdn.modrinth.com/a.png");
  EXPECT_EQ(rows[0].at("sha1"), "");  // the inventory's own value stays
  EXPECT_TRUE(rows[1].at("update").is_null());
  EXPECT_EQ(test_support::run_task(content::updates::instance_mods(*state, "nope")).error(),
            state::kInstanceNotFound);
}

TEST_F(InstanceMods, IconsFollowDeclarationsThenTheUsualNames) {
  // Three different sizes give three different byte strings, which is what identifies the chosen
  // entry.
  const std::string good = test_support::rgba_png(16, 16), logo = test_support::rgba_png(8, 8),
                    declared = test_support::rgba_png(4, 4);
  // "64" is preferred and names a.png, whose width of 2048 exceeds the limit of 1024. The "128"
  // entry is not tried after that, so the search falls back to icon.png.
  write_zip(game_dir / "mods/fabric.jar",
            {{"fabric.mod.json", R"({"id":"f","icon":{"32":"s.png","64":"a.png","128":"b.png"}})"},
             {"s.png", declared},
             {"a.png", png_head(2048, 2048)},
             {"b.png", declared},
             {"icon.png", good}});
  // Both declarations are usable; mods.toml is read after fabric.mod.json and therefore goes in
  // front, so logo.png wins.
  write_zip(game_dir / "mods/both.jar",
            {{"fabric.mod.json", R"({"id":"b","icon":"f.png"})"},
             {"META-INF/mods.toml", "[[mods]]\n  logoFile = \"logo.png\"\n"},
             {"f.png", declared},
             {"logo.png", logo}});
  write_zip(game_dir / "mods/quilt.jar",
            {{"quilt.mod.json", R"({"quilt_loader":{"metadata":{"icon":"q.png"}}})"},
             {"q.png", declared}});
  // The key must equal logoFile exactly, and x.png is not one of the usual names, so this JAR has
  // no icon.
  write_zip(game_dir / "mods/wrong-key.jar",
            {{"META-INF/mods.toml", "logoFileX=x.png\n"}, {"x.png", declared}});
  write_zip(game_dir / "mods/jpeg.jar", {{"fabric.mod.json", R"({"id":"j","icon":"i.jpg"})"},
                                         {"i.jpg", "\xff\xd8\xff\xe0 jpeg"}});
  // A folder and a file that is not a zip count as mods without an icon, not as errors.
  fs::create_directories(game_dir / "mods/folder.jar");
  write_file(game_dir / "mods/plain.jar", "not a zip");

  auto found = icons({"fabric.jar", "both.jar", "quilt.jar", "wrong-key.jar", "jpeg.jar",
                      "folder.jar", "plain.jar"},
                     {{"icon.png", good}, {"logo.png", logo}, {"declared", declared}});
  ASSERT_TRUE(found) << found.error();
  // The other four names are absent from the answer, yet the call succeeds.
  EXPECT_EQ(*found,
            (std::map<std::string, std::string>{
                {"fabric.jar", "icon.png"}, {"both.jar", "logo.png"}, {"quilt.jar", "declared"}}));
}

TEST_F(InstanceMods, UnsafeOrMissingNamesFailTheWholeCall) {
  // One name over the limit of 24, with an unknown instance as well: the error shows that the
  // count is checked first.
  std::vector<std::string> many(25, "a.jar");
  EXPECT_EQ(
      test_support::run_task(content::updates::instance_mod_icons(*state, "nope", many)).error(),
      content::updates::kTooManyIcons);
  write_zip(game_dir / "mods/real.jar", {{"icon.png", test_support::rgba_png(2, 2)}});
  fs::create_symlink(game_dir / "mods/real.jar", game_dir / "mods/link.jar");
  // real.jar has a usable icon, but the symlink after it fails the call and no partial answer
  // comes back.
  EXPECT_EQ(icons({"real.jar", "link.jar"}, {}).error(), base::kNoSymlinks);
  EXPECT_FALSE(icons({"real.jar", "missing.jar"}, {}).has_value());
  // Exactly 24 names are accepted. All are the same file, so the helper's map folds the 24 icons
  // into one key.
  EXPECT_EQ(icons(std::vector<std::string>(24, "real.jar"), {})->size(), 1u);
}

}  // namespace

}  // namespace content::updates
