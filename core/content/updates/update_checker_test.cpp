/*
 * Tests the update checker against a fake catalogue and real files in a temporary instance. The
 * first fixture installs the older of two published versions, so a check has one update to find,
 * and the tests then look at the cache file, the requests sent and the events emitted. The merge
 * and cache size rules are tested directly, without the catalogue. The second fixture builds on
 * the first and runs the whole pass, to cover the choice of instances, being offline and waiting
 * for an install.
 */
#include "core/content/updates/update_checker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/async_mutex.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/json_values.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"

namespace content::updates {

namespace fs = std::filesystem;
using test_support::CatalogueFile;
using test_support::CatalogueProject;
using test_support::CatalogueVersion;
using test_support::read_file;
using test_support::write_file;

namespace {

// The two texts must differ: mods are told apart by the hash of their bytes, and equal hashes
// would mean no update.
const std::string kOld = "old mod bytes";
const std::string kNew = "new mod bytes";

class UpdateChecker : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    ::setenv("KESTROVE_TEST_PACING", "0.01", 1);
    app = std::make_shared<test_support::RecordingApp>(state);
    catalogue.add(CatalogueProject{
        .id = "P1",
        .slug = "example",
        .title = "Example",
        .versions = {CatalogueVersion{.id = "v1",
                                      .files = {{.filename = "example.jar", .content = kOld}}},
                     CatalogueVersion{.id = "v2",
                                      .files = {{.filename = "example-2.jar", .content = kNew}}}},
        .icon_url = "https://cdn.modrinth.com/data/P1/icon.png"});
    // The file holds exactly the bytes of v1, which is how the catalogue recognises it and offers
    // v2.
    write_file(game_dir / "mods/example.jar", kOld);
  }
  // The variable belongs to the process, so leaving it set would affect tests that run later.
  void TearDown() override { ::unsetenv("KESTROVE_TEST_PACING"); }
  // Runs the coroutine to its end, so the tests can inspect files and events straight afterwards.
  Result<void> check() { return test_support::run_task(content::updates::check(app, "inst")); }
  fs::path cache_file() { return content::updates::path(dir / "data", "inst"); }
  std::shared_ptr<test_support::RecordingApp> app;
};

TEST_F(UpdateChecker, IdentifiesUpdatesAndIconsAndAnnouncesThem) {
  ASSERT_TRUE(check());
  auto cache = content::updates::read(dir / "data", "inst");
  ASSERT_EQ(cache.rows.size(), 1u);
  const auto& row = cache.rows[0];
  EXPECT_EQ(row.sha1, base::sha1_hex(kOld));
  EXPECT_EQ(row.project_id, "P1");
  EXPECT_EQ(row.version_id, "v1");
  // The fields are version id, project id and shown version number; here the number happens to
  // equal the id.
  EXPECT_EQ(row.update, (content::updates::Update{"v2", "P1", "v2"}));
  EXPECT_EQ(row.icon_url, "https://cdn.modrinth.com/data/P1/icon.png");
  // Shows that a real clock value was stored, not the default 0.
  EXPECT_GT(cache.checked_at, 1'700'000'000u);
  EXPECT_TRUE(read_file(cache_file()).starts_with(R"({"checked_at":)"));
  EXPECT_EQ(app->names(), std::vector<std::string>{"instance-mods-updated"});
  EXPECT_EQ(json::compact(app->events().at(0).second), R"({"id":"inst"})");
  // The order matters: projects can be asked for only after the hashes have been identified.
  EXPECT_EQ(catalogue.api_targets(),
            (std::vector<std::string>{"/version_files", "/version_files/update",
                                      "/projects?ids=%5B%22P1%22%5D"}));
  const auto requests = catalogue.api_requests();
  // Parsing and printing again removes differences in layout; the expected text has its keys in
  // alphabetical order, unlike the order in which check() lists them.
  EXPECT_EQ(json::compact(test_support::parse_json(requests.at(1).body)),
            R"({"algorithm":"sha1","game_versions":["1.20.1"],"hashes":[")" + base::sha1_hex(kOld) +
                R"("],"loaders":["fabric"]})");
}

TEST_F(UpdateChecker, AnUnchangedFileIsNotHashedAgain) {
  ASSERT_TRUE(check());
  auto cache = content::updates::read(dir / "data", "inst");
  // This hash cannot come from hashing the file, so finding it in the next request proves that it
  // was taken from the cache.
  const std::string marker(40, 'a');
  cache.rows[0].sha1 = marker;
  ASSERT_TRUE(content::updates::write(dir / "data", "inst", cache));
  catalogue.clear_log();
  ASSERT_TRUE(check());
  EXPECT_NE(catalogue.api_requests().at(0).body.find(marker), std::string::npos);

  // A changed file is hashed again.
  write_file(game_dir / "mods/example.jar", kOld + "!");
  catalogue.clear_log();
  ASSERT_TRUE(check());
  EXPECT_NE(catalogue.api_requests().at(0).body.find(base::sha1_hex(kOld + "!")),
            std::string::npos);
}

TEST_F(UpdateChecker, AFailingCheckLeavesTheOldCache) {
  ASSERT_TRUE(check());
  const std::string before = read_file(cache_file());
  app->clear();
  // A second JAR would add a row, so a cache written despite the error could not equal the old
  // text.
  write_file(game_dir / "mods/other.jar", "other");
  catalogue.trouble(test_support::FakeCatalogue::Trouble::kServerError);
  EXPECT_FALSE(check());
  EXPECT_EQ(read_file(cache_file()), before);
  EXPECT_TRUE(app->names().empty());
}

// With no mods the loops send nothing, yet the file and the event still appear, which marks the
// instance as checked.
TEST_F(UpdateChecker, NoModsStillWritesAnEmptyCache) {
  fs::remove(game_dir / "mods/example.jar");
  ASSERT_TRUE(check());
  EXPECT_EQ(content::updates::read(dir / "data", "inst").rows.size(), 0u);
  EXPECT_NE(read_file(cache_file()).find(R"("rows":[])"), std::string::npos);
  EXPECT_EQ(app->names(), std::vector<std::string>{"instance-mods-updated"});
}

TEST(UpdateMerge, OnlyANewerFittingVersionOfTheSameProjectIsAnUpdate) {
  const std::string own = std::string(40, 'b');
  content::catalog::Environment environment;
  environment.game_version = "1.20.1";
  environment.loaders = {"fabric"};
  // Builds a catalogue version that fits by default; each case spoils one property. A null number
  // leaves the field out altogether.
  const auto latest = [](std::string sha1, json::value number, std::string project = "P1",
                         json::array games = {"1.20.1"}) {
    json::object version{
        {"id", "v9"},
        {"project_id", project},
        {"game_versions", games},
        {"loaders", json::array{"fabric"}},
        {"files", json::array{json::object{{"filename", "x.jar"},
                                           {"primary", true},
                                           {"url", "https://cdn.modrinth.com/x"},
                                           {"hashes", json::object{{"sha1", sha1}}}}}}};
    if (!number.is_null()) version["version_number"] = number;
    return version;
  };
  const std::string newer(40, 'c');
  struct Case {
    std::string name;
    json::value version;
    std::optional<content::updates::Update> update;
  } cases[] = {
      {"newer", latest(newer, "2.0"), content::updates::Update{"v9", "P1", "2.0"}},
      {"unnamed", latest(newer, nullptr), content::updates::Update{"v9", "P1", "新版本"}},
      {"long name", latest(newer, json::string(std::string(200, 'n'))),
       content::updates::Update{"v9", "P1", std::string(120, 'n')}},
      {"current in upper case", latest(std::string(40, 'B'), "2.0"), std::nullopt},
      {"hash of 39", latest(std::string(39, 'c'), "2.0"), std::nullopt},
      {"hash not hex", latest(std::string(39, 'c') + "g", "2.0"), std::nullopt},
      {"other project", latest(newer, "2.0", "P2"), std::nullopt},
      {"other game version", latest(newer, "2.0", "P1", {"1.19.4"}), std::nullopt},
  };
  // Each mod starts with an old update, so the cases expecting none also prove that it is cleared.
  // The first answer sets project P1, against which the offered version's project is compared.
  for (const auto& c : cases) {
    content::catalog::LocalMod mod;
    mod.sha1 = own;
    mod.update = content::updates::Update{"old", "P1", "old"};
    const json::value found = json::object{{own, json::object{{"id", "v1"}, {"project_id", "P1"}}}};
    content::updates::merge(mod, found, json::object{{own, c.version}}, {own}, environment);
    EXPECT_EQ(mod.project_id, "P1") << c.name;
    EXPECT_EQ(mod.update, c.update) << c.name;
  }
  // Outside the batch and without answers a mod keeps what it had.
  content::catalog::LocalMod kept;
  kept.sha1 = own;
  kept.project_id = "P1";
  kept.update = content::updates::Update{"old", "P1", "old"};
  // The batch is empty too, so nothing is known about this hash and the old update must survive.
  content::updates::merge(kept, json::object(), json::object(), {}, environment);
  EXPECT_EQ(kept.update, (content::updates::Update{"old", "P1", "old"}));
}

TEST(UpdateCache, ReadsOnlyFilesBelow4MiB) {
  test_support::TempDir dir;
  std::string text = content::updates::serialise({42, {}});
  // Trailing spaces keep the JSON valid, so only the size can decide. 4,194,303 bytes is the
  // largest file accepted; one more byte gives the empty cache with time 0.
  text.resize(4'194'303, ' ');
  write_file(content::updates::path(dir.path(), "i"), text);
  EXPECT_EQ(content::updates::read(dir.path(), "i").checked_at, 42u);
  text.push_back(' ');
  write_file(content::updates::path(dir.path(), "i"), text);
  EXPECT_EQ(content::updates::read(dir.path(), "i").checked_at, 0u);
}

class UpdatePass : public UpdateChecker {
 protected:
  void add_instance(std::string id, std::string loader) {
    // The copy keeps the same game directory and therefore the same JAR, so a missing cache can
    // only be due to the loader. A failed assertion here leaves this helper, not the calling test.
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      state::Instance other = instance;
      other.id = id;
      other.loader = loader;
      db.instances.push_back(other);
    }));
  }
  // Runs the whole pass on a private io_context.
  void run_pass() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, content::updates::pass(app), boost::asio::use_future);
    // Returns when the pass has finished; get() then rethrows an exception that escaped from it.
    io.run();
    done.get();
  }
};

TEST_F(UpdatePass, ChecksModdedInstancesOnlyAndStopsWhenOffline) {
  add_instance("plain", "vanilla");
  add_instance("plain-cn", "原版");
  // Together with the two above, this checks that the loader is recognised as vanilla in Chinese
  // and with a capital letter.
  add_instance("capital", "Vanilla");
  run_pass();
  EXPECT_TRUE(fs::exists(content::updates::path(dir / "data", "inst")));
  for (std::string id : {"plain", "plain-cn", "capital"})
    EXPECT_FALSE(fs::exists(content::updates::path(dir / "data", id))) << id;

  // The first run left this file, so it must go before its absence can show that the offline pass
  // checked nothing.
  fs::remove(cache_file());
  catalogue.go_offline();
  run_pass();
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(UpdatePass, AnInstallInProgressDelaysTheCheckWithoutBeingBlocked) {
  // Taken before the pass starts, so the checker's first probe finds the lock held.
  base::AsyncMutex::Guard install = state->operation_lock().try_lock();
  ASSERT_TRUE(install.owns_lock());
  bool checked_meanwhile = true;
  std::thread installer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Sampled before the release, while no check may have run yet. The flag is read only after
    // join(), so the two threads do not race on it.
    checked_meanwhile = fs::exists(cache_file()) || !catalogue.api_targets().empty();
    install.release();
  });
  run_pass();
  installer.join();
  EXPECT_FALSE(checked_meanwhile);
  EXPECT_TRUE(fs::exists(cache_file()));
  // The checker only looked: the lock is free for the next install.
  EXPECT_FALSE(state->operation_lock().is_locked());
}

}  // namespace

}  // namespace content::updates
