/*
 * Checks the version list at three levels: the reduction of a manifest on its own, the cache file
 * read back from a temporary folder, and a whole fetch against a fake HTTPS server. Some results
 * are compared as compact JSON text, which also pins the order of the keys.
 */
#include "core/net/version_list.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/net/allow_list.h"
#include "core/net/service_addresses.h"
#include "core/net/source_health.h"
#include "core/state/app_state.h"
#include "tests/support/error_text.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace net {

using test_support::error_text;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestEndpoints;
using test_support::write_file;

namespace {

const json::value& at(const json::value& v, std::string_view key) {
  return v.as_object().at(key);
}
const json::array& versions_of(const json::value& list) {
  return at(list, "versions").as_array();
}

}  // namespace

TEST(VersionList, KeepsValidIdsAmongTheFirstThreeThousand) {
  json::array versions;
  // Ids 0 to 9 hold a slash and are refused; elements from 3000 on lie past the cap. That leaves
  // 3000 - 10 = 2990 entries, the last of them v2999.
  for (int i = 0; i < 3500; ++i)
    versions.push_back(
        json::object{{"id", i < 10 ? "bad/" + std::to_string(i) : "v" + std::to_string(i)},
                     {"type", "release"}});
  const json::value manifest = {{"versions", std::move(versions)}};
  auto list = net::version_list_from(manifest, 1234);
  ASSERT_TRUE(list);
  EXPECT_EQ(versions_of(*list).size(), 2990u);
  EXPECT_EQ(json::text_member(versions_of(*list).back(), "id"), "v2999");
  EXPECT_EQ(json::int_member(*list, "schema"), 2);
  EXPECT_EQ(json::int_member(*list, "fetched"), 1234);
  EXPECT_TRUE(at(*list, "latest").is_null());
  EXPECT_TRUE(at(*list, "latest_snapshot").is_null());

  // One element per reason to be skipped: not an object, an id that is not text, a blank, a parent
  // folder name, a control character in one byte and in two (U+0085), and a length of 181. Only
  // the last element, with 180 characters, is kept, so the limit itself is still valid.
  const json::value skipped = {
      {"versions",
       json::array{42, json::object{{"id", 7}}, json::object{{"id", " "}},
                   json::object{{"id", ".."}}, json::object{{"id", "a\x01"}},
                   json::object{{"id", "a\xC2\x85"}}, json::object{{"id", std::string(181, 'x')}},
                   json::object{{"id", std::string(180, 'x')}}}}};
  list = net::version_list_from(skipped, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(versions_of(*list).size(), 1u) << json::compact(*list);

  // The root is an array, versions is an object, or versions is missing: these end in the same
  // error, not in an empty list.
  const json::value invalid[] = {json::array{},
                                 json::value{{"versions", json::object{{"id", "1"}}}},
                                 json::value{{"latest", nullptr}}};
  for (const json::value& value : invalid)
    EXPECT_EQ(error_text(net::version_list_from(value, 0)), net::kInvalidCatalog)
        << json::compact(value);
}

TEST(VersionList, GroupsEntries) {
  // The ids and types aim at the order of the grouping: the potato id must beat its release type,
  // prestige contains "pre" but is typed as a release, and the capital in Experimental shows that
  // the id is lowered before the search. The last entry has no type at all.
  const auto manifest = base::parse(R"({
    "latest": {"release": "1.21.1", "snapshot": "24w33a"},
    "versions": [
      {"id": "1.21-pre1", "type": "snapshot", "releaseTime": "t1"},
      {"id": "1.21-rc1", "type": "snapshot"},
      {"id": "24w33a", "type": "snapshot"},
      {"id": "24w14potato", "type": "release"},
      {"id": "b1.7.3", "type": "old_beta"},
      {"id": "1.0-prestige", "type": "release"},
      {"id": "1.19_Experimental", "type": "pending"},
      {"id": "22w13oneBlockAtATime"}
    ]})");
  ASSERT_TRUE(manifest) << manifest.error();
  auto list = net::version_list_from(*manifest, 0);
  ASSERT_TRUE(list);
  std::vector<std::string> groups;
  for (const auto& entry : versions_of(*list))
    groups.emplace_back(*json::text_member(entry, "group"));
  EXPECT_EQ(groups, (std::vector<std::string>{"preview", "preview", "snapshot", "april", "legacy",
                                              "release", "preview", "april"}));
  const auto& first = versions_of(*list)[0];
  EXPECT_EQ(json::compact(first),
            R"({"group":"preview","id":"1.21-pre1","release_time":"t1","type":"snapshot"})");
  EXPECT_TRUE(at(versions_of(*list)[1], "release_time").is_null());
  EXPECT_TRUE(at(versions_of(*list)[7], "type").is_null());
  EXPECT_EQ(json::text_member(*list, "latest"), "1.21.1");
  EXPECT_EQ(json::text_member(*list, "latest_snapshot"), "24w33a");
}

TEST(VersionsCached, AnswersTheFileOrTheSeed) {
  TempDir dir;
  const json::value seed = net::seed_version_list();
  EXPECT_EQ(
      json::compact(seed),
      R"({"latest":"1.21.1","seed":true,"versions":[{"id":"1.21.1"},{"id":"1.20.1"},{"id":"1.18.2"},)"
      R"({"id":"1.16.5"},{"id":"1.12.2"},{"id":"1.8.9"}]})");
  EXPECT_EQ(net::cached_version_list(dir.path()), seed) << "fresh data directory";

  const auto file = net::version_cache_file(dir.path());
  std::filesystem::create_directories(file.parent_path());
  // The quotes count too: 2,097,150 letters and 2 quotes make exactly 2,097,152 bytes. The second
  // case adds a space, which is still valid JSON, so only the size check can refuse it.
  const std::string exact = "\"" + std::string(net::kMaxVersionCacheBytes - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::string content;
    json::value expected;
  } cases[] = {
      {"exactly 2 MiB", exact, json::value(std::string(net::kMaxVersionCacheBytes - 2, 'a'))},
      {"one byte more", exact + " ", seed},
      {"an array", "[1,2]", json::array{1, 2}},
      {"a number", "7", json::value(7)},
      {"not JSON", "{", seed},
  };
  // Valid JSON comes back as it is whatever its shape, so the array and the number are not
  // replaced by the seed.
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(net::cached_version_list(dir.path()), c.expected) << c.name;
  }
  // A folder in the file's place exists but cannot be read as a file.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(net::cached_version_list(dir.path()), seed) << "unreadable";
}

TEST(Versions, FetchesTheManifestAndWritesTheCacheCompact) {
  net::source_health().forget_for_test();
  auto listed = net::allowed_hosts();
  HttpsFake fake{std::vector<std::string>(listed.begin(), listed.end())};
  TestEndpoints endpoints{fake};
  FakeRoute manifest;
  manifest.body =
      R"({"latest":{"release":"1.21.1","snapshot":"24w33a"},"versions":[)"
      R"({"id":"1.21.1","type":"release","url":"x","releaseTime":"2024-08-08T12:24:45+00:00"}]})";
  fake.route(std::string(net::kGameMetadataHost), "/mc/game/version_manifest_v2.json", manifest);
  FakeRoute missing;
  missing.status = 404;
  fake.route(std::string(net::kTrustedMirror1Host), "/mc/game/version_manifest_v2.json", missing);

  TempDir dir;
  HttpClientSettings settings{"Vantlock/0.6.22", 10, 120, 4};
  auto client = *net::state_client(settings);
  auto list = test_support::run_task(net::fetch_version_list(client, dir.path()));
  ASSERT_TRUE(list) << list.error();
  auto text = read_file(net::version_cache_file(dir.path()));
  EXPECT_EQ(text, json::compact(*list));
  // The fetch time changes from run to run, so only its key is checked here and the rest is
  // searched for below. It stands first because "fetched" sorts before "latest".
  EXPECT_TRUE(text.starts_with(R"({"fetched":)")) << text;
  EXPECT_NE(
      text.find(
          R"("latest":"1.21.1","latest_snapshot":"24w33a","schema":2,"versions":[{"group":)"
          R"("release","id":"1.21.1","release_time":"2024-08-08T12:24:45+00:00","type":"release"}]})"),
      std::string::npos)
      << text;
  EXPECT_EQ(net::cached_version_list(dir.path()), *list);

  // A failing write answers its message, not the list.
  write_file(dir / "blocked", "a file where the data folder should be");
  // The data folder is a regular file here, so the catalog folder cannot be made below it, and the
  // fetch fails although the manifest arrived.
  auto blocked = test_support::run_task(net::fetch_version_list(client, dir / "blocked"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();

  // Well-formed JSON whose versions is an object gets past the download and is refused only by the
  // reduction.
  FakeRoute not_catalog;
  not_catalog.body = R"({"versions": {}})";
  fake.route(std::string(net::kGameMetadataHost), "/mc/game/version_manifest_v2.json", not_catalog);
  EXPECT_EQ(error_text(test_support::run_task(net::fetch_version_list(client, dir.path()))),
            net::kInvalidCatalog);
}

}  // namespace net
