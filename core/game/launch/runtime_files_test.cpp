/*
 * Lays out a complete managed instance in a temporary folder, damages one part of it at a time and
 * checks the sentence or the files that prepare_runtime_files gives back. SetUp writes five
 * libraries, the core jar, an asset index and its one object, and gives a fake HTTPS host the same
 * library bytes. `prepare` runs the task to its end on the current state of the fixture, so a test
 * changes files, `instance` or the routes first and calls it afterwards.
 */
#include "core/game/launch/runtime_files.h"

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/game/install/install_pipeline.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/part_file_watch.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::TestEndpoints;
using test_support::write_file;

namespace {

constexpr const char* kLibraries = "libraries.minecraft.net";
// Not the digest of the object's content, which does no harm because check_assets tests only for
// presence. Its first two digits give the folder "01" used below.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// The sha1 is taken from `content`, so a download passes only when the fake host serves those same
// bytes.
json::value library(const std::string& name, const std::string& content) {
  const std::string path = "org/example/" + name + "/1.0/" + name + "-1.0.jar";
  return {{"name", "org.example:" + name + ":1.0"},
          {"downloads",
           {{"artifact",
             {{"path", path},
              {"url", std::string("https://") + kLibraries + "/" + path},
              {"sha1", base::sha1_hex(content)}}}}}};
}

class RuntimeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    for (auto& [name, content] : libs) {
      // Appends on every call, so a test that calls SetUp again lists the five libraries
      // repeatedly. The repeated entries name the same files, which are simply written anew.
      document.at("libraries").as_array().push_back(library(name, content));
      write_file(root / ("libraries/org/example/" + name + "/1.0/" + name + "-1.0.jar"), content);
      fake.route(kLibraries, "/org/example/" + name + "/1.0/" + name + "-1.0.jar",
                 FakeRoute{.body = content});
    }
    write_file(root / "versions/1.20.1/1.20.1.jar", "client");
    write_file(root / "assets/indexes/5.json",
               json::compact(json::value{{"objects", {{"a", {{"hash", kHash}}}}}}));
    write_file(root / ("assets/objects/01/" + kHash), "asset");
    instance.id = "inst";
    instance.managed = true;
  }
  Result<game::launch::RuntimeFiles> prepare(bool online) {
    auto client = net::state_client(net::HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
    // `document` is passed by pointer; that holds because run_task finishes the work before this
    // function returns.
    return test_support::run_task(game::launch::prepare_runtime_files(
        *client, {dir / "data", root, &document, "1.20.1", instance, online}));
  }
  fs::path lib_path(const std::string& name) {
    return root / ("libraries/org/example/" + name + "/1.0/" + name + "-1.0.jar");
  }

  test_support::TempDir dir;
  // Members are initialised in the order they are declared: `root` needs `dir`, and `endpoints`
  // needs `fake`, so each pair has to keep its order.
  fs::path root = dir / "data/cache";
  std::vector<std::pair<std::string, std::string>> libs = {
      {"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
  json::value document = {
      {"id", "1.20.1"}, {"libraries", json::array()}, {"assetIndex", {{"id", "5"}}}};
  state::Instance instance;
  HttpsFake fake{{kLibraries}};
  TestEndpoints endpoints{fake};
};

TEST_F(RuntimeFilesTest, CompleteFilesNeedNoRequestAndGiveTheClassPath) {
  auto files = prepare(true);
  ASSERT_TRUE(files) << files.error();
  // Five libraries and the core jar, which comes last.
  ASSERT_EQ(files->class_path.size(), 6u);
  // The returned paths have their symbolic links resolved, so the expected ones go through
  // canonical as well; the temporary folder may itself lie behind a link.
  EXPECT_EQ(files->class_path.back(), fs::canonical(root) / "versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(files->natives_folder, fs::canonical(dir / "data") / "runtime/inst/natives");
  EXPECT_TRUE(fs::is_directory(files->natives_folder));
  EXPECT_EQ(files->asset_index_name, "5");
  EXPECT_EQ(fake.count(kLibraries, ""), 0u);
}

TEST_F(RuntimeFilesTest, MissingLibrariesAreFetchedOnlyForManagedInstancesOnline) {
  // Two files are removed, which is the number the offline sentence has to name.
  fs::remove(lib_path("b"));
  fs::remove(lib_path("d"));
  EXPECT_EQ(prepare(false).error(),
            "缺少 2 个运行依赖，请联网后再次启动，启动器会自动补齐；存档与模组会保留。");
  instance.managed = false;
  EXPECT_EQ(prepare(true).error(), game::launch::kImportedMissingFiles);
  // Both refusals come before any download is tried, so the host has seen nothing.
  EXPECT_TRUE(fake.requests().empty());

  instance.managed = true;
  auto files = prepare(true);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(test_support::read_file(lib_path("b")), "B");
  EXPECT_EQ(test_support::read_file(lib_path("d")), "D");

  // A failed repair names the download's own failure.
  fs::remove(lib_path("c"));
  // The document still holds the digest of "C", so these bytes arrive but do not match it, and the
  // repair fails.
  fake.route(kLibraries, "/org/example/c/1.0/c-1.0.jar", FakeRoute{.body = "wrong bytes"});
  auto failed = prepare(true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("运行依赖补齐未完成：")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("。联网后再次启动即可重试，存档与模组已保留。"))
      << failed.error();
}

TEST_F(RuntimeFilesTest, TheRepairFetchesAtMostFourFilesAtOnce) {
  // Ten missing libraries, each slow enough to overlap with the others and
  // larger than the block a download keeps in memory, so that each one shows
  // as a part file while it runs.
  constexpr std::size_t kSize = 600 * 1024;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "slow" + std::to_string(i);
    // Each file is filled with a letter of its own, so content written to the wrong path would be
    // noticed at the end.
    const std::string content(kSize, static_cast<char>('a' + i));
    document.at("libraries").as_array().push_back(library(name, content));
    fake.route(kLibraries, "/org/example/" + name + "/1.0/" + name + "-1.0.jar",
               FakeRoute{.body = content, .bytes_per_second = 1'000'000});
  }
  // Has to be watching before the repair starts, or the first part files could be missed. At
  // 614400 bytes and 1,000,000 bytes per second each download lasts about 0.6 s, long enough to be
  // seen.
  test_support::PartFileWatch downloads(root / "libraries");
  auto files = prepare(true);
  const std::size_t peak = downloads.peak();
  ASSERT_TRUE(files) << files.error();
  EXPECT_LE(peak, 4u);
  // The upper bound alone would also hold for downloads made one after another; this one rules
  // that out.
  EXPECT_GE(peak, 2u) << "the repair runs its downloads side by side";
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(test_support::read_file(lib_path("slow" + std::to_string(i))),
              std::string(kSize, static_cast<char>('a' + i)));
}

TEST_F(RuntimeFilesTest, TheAssetIndexAndItsObjectsMustBePresent) {
  struct Case {
    std::function<void()> change;
    std::string_view error;
  };
  const fs::path index = root / "assets/indexes/5.json";
  // Each case damages one thing in an otherwise complete instance, so the sentence can be traced
  // to that change. The hash with capital letters is refused for its form, although the rest of
  // the index is in order.
  const std::vector<Case> cases = {
      {[&] { fs::remove(root / "versions/1.20.1/1.20.1.jar"); }, game::launch::kInstanceIncomplete},
      {[&] { fs::remove(index); }, game::launch::kLaunchAssetIndexMissing},
      {[&] { write_file(index, "{"); }, game::launch::kAssetIndexCorrupt},
      {[&] { write_file(index, "[]"); }, game::launch::kAssetIndexStructure},
      {[&] { write_file(index, R"({"objects":[]})"); }, game::launch::kAssetIndexStructure},
      {[&] { write_file(index, R"({"objects":{"a":{}}})"); },
       game::install::kInstallAssetHashMissing},
      {[&] {
         write_file(index,
                    R"({"objects":{"a":{"hash":"0123456789ABCDEF0123456789abcdef01234567"}}})");
       },
       game::launch::kAssetsIncomplete},
      {[&] { fs::remove(root / ("assets/objects/01/" + kHash)); }, game::launch::kAssetsIncomplete},
      {[&] { write_file(index, std::string(16'777'217, ' ')); }, game::launch::kAssetIndexTooLarge},
  };
  for (const auto& c : cases) {
    SetUp();  // everything back in place
    c.change();
    // Offline is enough, since the libraries are all present and nothing has to be fetched.
    auto files = prepare(false);
    ASSERT_FALSE(files) << c.error;
    EXPECT_EQ(files.error(), c.error);
  }
  // Exactly 16 MiB is read.
  SetUp();
  std::string padded = R"({"objects":{}})";
  // JSON allows spaces after the value, so the padding changes only the size. 16777216 bytes are
  // still accepted, while the case above with one byte more is too large.
  padded.resize(16'777'216, ' ');
  write_file(index, padded);
  EXPECT_TRUE(prepare(false));
}

// The first document has both names and shows that the index id wins over `assets`.
TEST(AssetIndexName, TakesTheIndexIdThenTheAssetsNameThenLegacy) {
  EXPECT_EQ(
      game::launch::asset_index_name(json::value{{"assetIndex", {{"id", "17"}}}, {"assets", "x"}}),
      "17");
  EXPECT_EQ(game::launch::asset_index_name(json::value{{"assets", "pre-1.6"}}), "pre-1.6");
  EXPECT_EQ(game::launch::asset_index_name(json::object()), "legacy");
}

}  // namespace

}  // namespace game::launch
