/*
 * Exercises the content listing and its cache on real files in a temporary game folder. Tests
 * write plain files or small zip archives, list them through inventory or inventory_kind, and
 * compare the returned LocalMod records field by field. The cache test feeds listed records
 * through save_cache, lists again, and then edits the cache file by hand to see what read_cache
 * refuses. Other tests cover the entry cap, listings running at once on the blocking pool, and the
 * stamp text that ties a cached record to its file.
 */
#include "core/content/catalog/inventory.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "core/base/digests.h"
#include "core/base/runtime.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/zip_files.h"

namespace content::catalog {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;

namespace {

class Inventory : public test_support::OneInstanceState {
 protected:
  // A refused listing is recorded as a test failure and yields an empty list, so callers check the
  // size before trusting an index wherever the count is in question.
  std::vector<LocalMod> mods() {
    auto listed = content::catalog::inventory(*state, "inst");
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<LocalMod>();
  }
  std::vector<std::string> files(const std::vector<LocalMod>& list) {
    std::vector<std::string> out;
    for (const auto& mod : list) out.push_back(mod.file);
    return out;
  }
  fs::path mods_dir() { return game_dir / "mods"; }
};

// Byte order puts 'A' (65) before 'a' (97) and 'b' (98), hence A.jar, a.jar.disabled, b.jar. The
// suffix match is case-sensitive for mods, so UPPER.JAR is left out, as are the text file and the
// directory that carries a .jar name.
TEST_F(Inventory, ListsJarsByByteOrderWithTheirEnabledState) {
  write_file(mods_dir() / "b.jar", "x");
  write_file(mods_dir() / "A.jar", "x");
  write_file(mods_dir() / "a.jar.disabled", "x");
  write_file(mods_dir() / "notes.txt", "x");
  write_file(mods_dir() / "UPPER.JAR", "x");
  fs::create_directories(mods_dir() / "folder.jar");
  auto listed = mods();
  EXPECT_EQ(files(listed), (std::vector<std::string>{"A.jar", "a.jar.disabled", "b.jar"}));
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_FALSE(listed[1].enabled);
  EXPECT_EQ(listed[0].sha1, "");
  EXPECT_EQ(listed[0].project_id, std::nullopt);
  EXPECT_EQ(content::catalog::inventory_kind(*state, "inst", "shaders")->size(), 0u);
  // Listing a kind whose folder is absent succeeds with no records and must not create the folder
  // as a side effect.
  EXPECT_FALSE(fs::exists(game_dir / "shaderpacks"));
  EXPECT_EQ(content::catalog::inventory_kind(*state, "inst", "maps").error(), "未知内容类型");
}

// The two kinds treat a symbolic link differently: one link makes the whole mod listing fail,
// while a pack listing drops the link and goes on. Packs also match their extension without regard
// to case, so Pack.ZIP is listed, and the unpacked directory is not.
TEST_F(Inventory, ALinkAmongModsFailsTheListingAndIsSkippedAmongPacks) {
  write_file(dir / "elsewhere.jar", "x");
  fs::create_directories(mods_dir());
  fs::create_symlink(dir / "elsewhere.jar", mods_dir() / "link.jar");
  EXPECT_FALSE(content::catalog::inventory(*state, "inst"));
  fs::create_directories(game_dir / "resourcepacks");
  fs::create_symlink(dir / "elsewhere.jar", game_dir / "resourcepacks/link.zip");
  write_file(game_dir / "resourcepacks/Pack.ZIP", "x");
  fs::create_directories(game_dir / "resourcepacks/unpacked");
  auto packs = content::catalog::inventory_kind(*state, "inst", "resources");
  ASSERT_TRUE(packs) << packs.error();
  EXPECT_EQ(files(*packs), std::vector<std::string>{"Pack.ZIP"});
}

// Ids and names accumulate over several metadata files in one JAR, so fabric.mod.json and
// mods.toml together give alpha and beta. An mcmod.info must be a strict JSON array: an object or
// a trailing comma yields nothing, and a numeric version stays empty. The TOML cases show
// line-wise reading, where a dependency's modId counts as an id and a trailing note stays in the
// name. An entry above 131,072 bytes is ignored, and a version of 150 characters is cut to 100.
TEST_F(Inventory, ReadsTheLoaderMetadataOfEachShape) {
  struct Case {
    test_support::ZipEntries entries;
    std::vector<std::string> ids, names;
    std::string version;
  } cases[] = {
      {{{"fabric.mod.json", R"({"id":"alpha","name":"Alpha","version":"1.0"})"},
        {"META-INF/mods.toml", "modId=\"beta\"\n  displayName = 'Beta' \r\n"}},
       {"alpha", "beta"},
       {"Alpha", "Beta"},
       "1.0"},
      {{{"quilt.mod.json", R"({"quilt_loader":{"id":"q","version":"2","metadata":{"name":"Q"}}})"}},
       {"q"},
       {"Q"},
       "2"},
      {{{"mcmod.info", R"([{"modid":"old","name":"Old","version":3},{"modid":"two"}])"}},
       {"old", "two"},
       {"Old"},
       ""},
      {{{"mcmod.info", R"({"modid":"object"})"}}, {}, {}, ""},
      {{{"mcmod.info", R"([{"modid":"x",},])"}}, {}, {}, ""},
      {{{"META-INF/neoforge.mods.toml",
         "displayName=\"Name\" # note\nmodId=\"n\"\n[[dependencies.n]]\nmodId=\"minecraft\"\n"}},
       {"n", "minecraft"},
       {"Name\" # note"},
       ""},
      {{{"fabric.mod.json",
         std::string(R"({"id":"big","pad":")") + std::string(131'072, 'x') + "\"}"}},
       {},
       {},
       ""},
      {{{"fabric.mod.json", R"({"id":"v","version":")" + std::string(150, 'v') + "\"}"}},
       {"v"},
       {},
       std::string(100, 'v')},
  };
  for (const auto& c : cases) {
    fs::remove_all(mods_dir());
    write_zip(mods_dir() / "m.jar", c.entries);
    auto listed = mods();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ids, c.ids) << c.entries[0].second.substr(0, 60);
    EXPECT_EQ(listed[0].names, c.names) << c.entries[0].second.substr(0, 60);
    EXPECT_EQ(listed[0].version, c.version) << c.entries[0].second.substr(0, 60);
  }
  // A JAR that is not a zip still gets a record, so m.jar from the last case and broken.jar make
  // two.
  write_file(mods_dir() / "broken.jar", "not a zip");
  EXPECT_EQ(mods().size(), 2u);
}

TEST_F(Inventory, CachedRecordsServeWhileNameAndStampHold) {
  write_zip(mods_dir() / "a.jar", {{"fabric.mod.json", R"({"id":"a"})"}});
  write_zip(mods_dir() / "b.jar", {{"fabric.mod.json", R"({"id":"b"})"}});
  auto listed = mods();
  listed[0].sha1 = std::string(40, 'a');
  listed[0].project_id = "P";
  listed[0].update = content::catalog::Update{"v2", "P", "A 2"};
  listed[1].icon_url = "https://cdn.example/icon.png";
  ASSERT_TRUE(content::catalog::save_cache(dir / "data", "inst", listed));
  // Full equality shows that the enriched fields come back from the cache, since a fresh reading
  // of the JARs would leave sha1, project_id, update and icon_url unset.
  EXPECT_EQ(mods(), listed);

  const fs::path file = content::catalog::cache_path(dir / "data", "inst");
  EXPECT_EQ(file, dir / "data/cache/mod-catalog" / (base::sha1_hex("inst") + ".json"));
  const std::string written = read_file(file);
  // The written text is compared literally, so key order, and null for an unset optional, are part
  // of the cache format.
  EXPECT_TRUE(written.starts_with(
      R"([{"file":"a.jar","ids":["a"],"names":[],"enabled":true,"version":"","project_id":"P","version_id":null,"sha1":"aaaa)"))
      << written;
  EXPECT_NE(written.find(
                R"("update":{"version_id":"v2","project_id":"P","name":"A 2"},"icon_url":null})"),
            std::string::npos);

  // One byte more: a new stamp and a fresh record.
  write_zip(mods_dir() / "a.jar", {{"fabric.mod.json", R"({"id":"a","x":1})"}});
  auto fresh = mods();
  EXPECT_EQ(fresh[0].project_id, std::nullopt);
  // Records are matched one by one: the changed a.jar loses its cached fields while b.jar keeps
  // its own.
  EXPECT_EQ(fresh[1], listed[1]);

  // A cache with one bad record, a repeated key or trailing text counts as empty.
  for (std::string bad : {written.substr(0, written.size() - 1) + R"(,{"file":"x"}])",
                          written.substr(0, written.size() - 2) + R"(,"sha1":"b"}])", written + "x",
                          std::string("{}")}) {
    // The first text reopens the array to add a record with only a file, the second reopens the
    // last record to repeat sha1, and the last is an object where an array is expected. Good
    // records in the same file are not salvaged.
    write_file(file, bad);
    EXPECT_TRUE(content::catalog::read_cache(dir / "data", "inst").empty())
        << bad.substr(bad.size() - 30);
  }
  write_file(file, written);
  EXPECT_EQ(content::catalog::read_cache(dir / "data", "inst").size(), 2u);
  // Spaces bring the file to exactly kMaxCacheFileBytes, and that size is already refused, so the
  // largest readable cache is one byte smaller.
  write_file(file, written + std::string(2'097'152 - written.size(), ' '));
  EXPECT_TRUE(content::catalog::read_cache(dir / "data", "inst").empty());
  EXPECT_EQ(content::catalog::cache_key("a1b2", "shaders"), "a1b2-shaders");
}

TEST_F(Inventory, OnlyTheFirst1024EntriesAreLookedAt) {
  fs::create_directories(mods_dir());
  for (int i = 0; i < 1100; ++i) write_file(mods_dir() / ("m" + std::to_string(i) + ".jar"), "x");
  // Only the count is checked, because directory iteration has no fixed order and which 1024 of
  // the 1100 files are seen can vary.
  EXPECT_EQ(mods().size(), 1024u);
}

// Numbering from 100 to 159 keeps the names at equal length, so sorting by name is also numeric
// order and index i must hold file and id 100 + i.
TEST_F(Inventory, ManyJarsEachKeepTheirOwnRecordWhileEveryPoolThreadListsAtOnce) {
  for (int i = 0; i < 60; ++i)
    write_zip(mods_dir() / ("m" + std::to_string(100 + i) + ".jar"),
              {{"fabric.mod.json", R"({"id":"id)" + std::to_string(100 + i) + R"("})"}});
  // Every thread of the blocking pool asks at once: the readers of one
  // listing must not wait for pool threads that are busy with the others.
  const unsigned callers = base::blocking_threads();
  std::vector<std::future<Result<std::vector<LocalMod>>>> listings;
  for (unsigned i = 0; i < callers; ++i) {
    auto promise = std::make_shared<std::promise<Result<std::vector<LocalMod>>>>();
    listings.push_back(promise->get_future());
    boost::asio::post(base::blocking_pool(), [this, promise] {
      promise->set_value(content::catalog::inventory(*state, "inst"));
    });
  }
  for (auto& listing : listings) {
    // The time limit turns a deadlock between listings into a failed assertion instead of a test
    // that hangs.
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Result<std::vector<LocalMod>> listed = listing.get();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 60u);
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ((*listed)[i].file, "m" + std::to_string(100 + i) + ".jar");
      EXPECT_EQ((*listed)[i].ids, std::vector<std::string>{"id" + std::to_string(100 + i)});
    }
  }
}

TEST(InventoryStamp, ChangesWithSizeOrTime) {
  EXPECT_NE(content::catalog::stamp(1, 2, 3), content::catalog::stamp(2, 2, 3));
  EXPECT_NE(content::catalog::stamp(1, 2, 3), content::catalog::stamp(1, 2, 4));
  EXPECT_NE(content::catalog::stamp(1, 2, 30), content::catalog::stamp(1, 2, 3));
  EXPECT_EQ(content::catalog::stamp(1, 2, 3), content::catalog::stamp(1, 2, 3));
  // Nanoseconds outside 0 to 999,999,999 are not carried into the seconds: 2 s with 1,000,000,000
  // ns and 9 s with -1 ns give the same stamp when the size is equal.
  EXPECT_EQ(content::catalog::stamp(5, 2, 1'000'000'000), content::catalog::stamp(5, 9, -1));
}

}  // namespace

}  // namespace content::catalog
