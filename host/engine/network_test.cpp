/*
 * Runs the host's network side against a fake HTTPS server that answers for two probe sites, the
 * mirror and the official service. The fixture pairs that server with a temporary data directory,
 * a store over it and a network object. A test scripts the answers, drives a coroutine to its end,
 * then looks at the result, the server's request log and the cache files. Endpoint redirection and
 * proxy variables last as long as their objects in the test body, so these must exist before a
 * request starts. The last two tests need no server: they check the list builder and the seed
 * directly.
 */
#include "host/engine/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/net/version_list.h"
#include "host/engine/store.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestEndpoints;
using test_support::write_file;

constexpr std::string_view kMirror = "bmclapi2.bangbang93.com";
constexpr std::string_view kOfficial = "piston-meta.mojang.com";
constexpr std::string_view kManifestPath = "/mc/game/version_manifest_v2.json";

std::string host_of(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return std::string(url.substr(0, url.find('/')));
}

HttpsFake make_fake() {
  return HttpsFake({host_of(net::kReachabilityProbeChina), host_of(net::kReachabilityProbeWorld),
                    std::string(kMirror), std::string(kOfficial)});
}

// Each entry also carries a "time" member that GameVersion has no field for, so a cache that
// copied entries whole would show it. An empty argument gives a valid document with an empty list.
std::string manifest(std::initializer_list<std::pair<const char*, const char*>> versions) {
  json::array listed;
  for (auto [id, type] : versions)
    listed.push_back(json::object{
        {"id", id}, {"type", type}, {"url", "u"}, {"time", "dropped"}, {"releaseTime", "2024"}});
  return json::compact(
      json::object{{"latest", json::object{{"release", "1.21"}, {"snapshot", "24w14a"}}},
                   {"versions", std::move(listed)}});
}

// A proxy variable for the length of a test.
class ScopedProxy {
 public:
  // Both spellings are overwritten, since an inherited value under the other one could otherwise
  // win.
  explicit ScopedProxy(const std::string& proxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    ::setenv("no_proxy", "", 1);
  }
  // Later tests run in the same process and would otherwise inherit the dead proxy.
  ~ScopedProxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy"}) ::unsetenv(name);
  }
};

// A loopback port that is bound but never listens: connections are refused.
class ClosedPort {
 public:
  // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
  // reads back which it was. The socket stays bound for the object's life so that no other process
  // can take the port and start answering on it.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Members are built in this order and destroyed in reverse: the store works inside the directory,
// so the directory has to come first and go last.
struct NetworkTest : testing::Test {
  HttpsFake fake = make_fake();
  TempDir dir;
  std::unique_ptr<engine::Store> store = std::move(*engine::Store::create(dir.path()));
  std::unique_ptr<engine::Network> network = std::move(*engine::Network::create());

  // Blocks until the coroutine is done. No deadline is passed, so whatever limits apply are the
  // network's own.
  Result<engine::Manifest> versions() {
    return test_support::run_task(network->versions(host::link::kNoDeadline, *store));
  }
};

TEST_F(NetworkTest, CheckCountsStatusesUpTo399AfterHttpsRedirects) {
  const std::string china = host_of(net::kReachabilityProbeChina);
  const std::string world = host_of(net::kReachabilityProbeWorld);
  TestEndpoints endpoints(fake);
  // 404 lies above the 399 limit, so an answering site still counts as offline.
  fake.route(china, "/", FakeRoute{.status = 404});
  fake.route(world, "/", FakeRoute{.status = 404});
  EXPECT_FALSE(network->checked.load());
  EXPECT_FALSE(test_support::run_task(network->check(host::link::kNoDeadline)));
  // The flag says that a check has finished, not that it went well: it turns true here while
  // online stays false.
  EXPECT_TRUE(network->checked.load());
  EXPECT_FALSE(network->online.load());

  // The other site keeps its 404, so one good site is enough for the check to succeed.
  fake.route(world, "/", FakeRoute{.redirect_to = "https://" + world + "/home"});
  fake.route(world, "/home", FakeRoute{.status = 200});
  EXPECT_TRUE(test_support::run_task(network->check(host::link::kNoDeadline)));
  EXPECT_TRUE(network->online.load());
  EXPECT_EQ(fake.count(world, "/home", "HEAD"), 1u);
}

TEST_F(NetworkTest, CheckEndsWithinItsLimitWhenSitesStall) {
  TestEndpoints endpoints(fake);
  // The stall of 8 s outlasts the check's 5 s limit. The bound of 6.5 s below leaves 1.5 s of
  // slack for a slow machine and still lies 1.5 s short of the stall, so waiting the stall out
  // would fail the test.
  fake.route("", "/", FakeRoute{.stall_head = true, .stall_time = std::chrono::seconds(8)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(test_support::run_task(network->check(host::link::kNoDeadline)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6500));
}

TEST_F(NetworkTest, AFailingProxyFallsBackToTheDirectRoute) {
  TestEndpoints endpoints(fake);
  // Declared before the proxy variable because its port goes into the address, and so that the
  // variable is gone before the port is released.
  ClosedPort closed;
  ScopedProxy proxy("http://127.0.0.1:" + std::to_string(closed.port()));
  fake.route(std::string(kMirror), std::string(kManifestPath),
             FakeRoute{.body = manifest({{"1.21", "release"}})});
  auto got = versions();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->versions.size(), 1u);
  EXPECT_EQ(got->versions[0].releaseTime, "2024");
}

TEST_F(NetworkTest, BothRoutesAndBothSourcesFailing) {
  TestEndpoints endpoints(fake, {std::string(kOfficial)});
  fake.route(std::string(kMirror), std::string(kManifestPath), FakeRoute{.status = 502});
  write_file(dir / "cache/quon-versions.json", "kept");
  auto got = versions();
  ASSERT_FALSE(got);
  const std::string both = std::string(engine::kBothRoutesFailed);
  EXPECT_EQ(got.error(), both + "HTTP 502；HTTP 502；" + both + "连接失败；连接失败");
  // Two requests, one for each route: a 502 answer does not stop the direct attempt.
  EXPECT_EQ(fake.count(std::string(kMirror), std::string(kManifestPath)), 2u);
  // The old content is not even JSON, so any rewrite after the failed fetch would show.
  EXPECT_EQ(read_file(dir / "cache/quon-versions.json"), "kept");
}

// A bad body ends the fetch after one request, whereas a bad status goes on to the second route.
// The first body is 4,194,305 spaces, one byte over the limit; it would not parse either, so the
// error shows that size is what gets reported.
TEST_F(NetworkTest, OversizedAndUnreadableManifestsStopAtOnce) {
  TestEndpoints endpoints(fake);
  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {{std::string(engine::kMaxManifestBytes + 1, ' '), engine::kMetadataTooLarge},
               {"{not json", engine::kMetadataInvalid}};
  for (const Case& c : cases) {
    // Clears the requests of the case before, so that the count of one holds for each case alone.
    fake.clear_log();
    fake.route(std::string(kMirror), std::string(kManifestPath), FakeRoute{.body = c.body});
    auto got = test_support::run_task(network->fetch_json(
        host::link::kNoDeadline, "https://" + std::string(kMirror) + std::string(kManifestPath),
        engine::kMaxManifestBytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(NetworkTest, EmptyListsMoveOnAndTheCacheKeepsMemberOrder) {
  TestEndpoints endpoints(fake);
  fake.route(std::string(kMirror), std::string(kManifestPath), FakeRoute{.body = manifest({})});
  fake.route(std::string(kOfficial), std::string(kManifestPath),
             FakeRoute{.body = manifest({{"1.21", "release"}, {"24w14a", "snapshot"}})});
  auto got = versions();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->versions.size(), 2u);
  // Compared as text, because parsing would hide a change in member order.
  EXPECT_EQ(read_file(dir / "cache/quon-versions.json"),
            R"({"latest":{"release":"1.21","snapshot":"24w14a"},"versions":[)"
            R"({"id":"1.21","type":"release","url":"u","releaseTime":"2024"},)"
            R"({"id":"24w14a","type":"snapshot","url":"u","releaseTime":"2024"}]})");
  EXPECT_EQ(network->cached_versions(*store).versions.size(), 2u);

  // Now both sources answer with empty lists. The error names that cause, and the two versions
  // cached by the earlier success survive.
  fake.route(std::string(kOfficial), std::string(kManifestPath), FakeRoute{.body = manifest({})});
  got = versions();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), engine::kVersionListEmpty);
  EXPECT_EQ(network->cached_versions(*store).versions.size(), 2u);
}

TEST_F(NetworkTest, CachesFallBackToTheSeed) {
  engine::Manifest seed = network->cached_versions(*store);
  ASSERT_EQ(seed.versions.size(), 6u);
  EXPECT_EQ(seed.versions[0].id, "1.21.1");
  EXPECT_EQ(json::compact(seed.latest), R"({"release":"1.21.1"})");

  write_file(dir / "catalog/versions.json", R"({"anything":1})");
  EXPECT_EQ(json::compact(network->cached_legacy_versions(*store)), R"({"anything":1})");
  // An object holding only blanks is valid JSON, so size alone rules it out: 2,097,152 blanks and
  // two braces are 2,097,154 bytes. The list is then rebuilt from the cache, which here means the
  // six seeds.
  write_file(dir / "catalog/versions.json",
             "{" + std::string(engine::kMaxLegacyListBytes, ' ') + "}");
  json::value rebuilt = network->cached_legacy_versions(*store);
  EXPECT_EQ(rebuilt.at("schema"), 2);
  EXPECT_EQ(rebuilt.at("versions").as_array().size(), 6u);
}

TEST(HostVersionList, LegacyGroupsAndLimits) {
  std::vector<engine::GameVersion> versions = {
      {"1.21.5-pre1", "snapshot", "", "t1"},
      {"1.21.5-rc1", "snapshot", "", ""},
      {"25w14craftmine", "release", "", ""},
      {"3D Shareware v1.34", "snapshot", "", ""},
      {"b1.7.3", "old_beta", "", ""},
      {"24w33a", "snapshot", "", ""},
      {"1.20.1", "release", "", ""},
      {"bad/id", "release", "", ""},
      {"", "release", "", ""},
      {"new\nline", "release", "", ""},
  };
  // Ten versions go in and seven come out in their original order; ids with a slash or a line
  // break are among those dropped. The group follows the id before the type: "25w14craftmine" is
  // typed release yet lands in "april".
  json::value list = engine::legacy_versions(json::object{{"release", "1.20.1"}}, versions, 77);
  EXPECT_EQ(list.at("fetched"), 77);
  EXPECT_EQ(list.at("latest"), "1.20.1");
  EXPECT_TRUE(list.at("latest_snapshot").is_null());
  const auto& listed = list.at("versions").as_array();
  const char* groups[] = {"preview", "preview", "april", "april", "legacy", "snapshot", "release"};
  // Must stop the test on a mismatch, since the loop below indexes the expected groups by the
  // list's size.
  ASSERT_EQ(listed.size(), std::size(groups));
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].at("group"), groups[i]) << i;
  EXPECT_EQ(listed[0].at("release_time"), "t1");
  EXPECT_EQ(json::compact(listed[0]),
            R"({"group":"preview","id":"1.21.5-pre1","release_time":"t1","type":"snapshot"})");

  // The 3500 entries share one id and 3000 remain, so the list is cut at a maximum and not
  // deduplicated. A null "latest" is accepted too.
  std::vector<engine::GameVersion> many(3500, {"1.0", "release", "", ""});
  EXPECT_EQ(engine::legacy_versions(nullptr, many, 0).at("versions").as_array().size(), 3000u);
}

// Both sides' seeds: the same versions in the same order, the same latest.
TEST(SeedVersions, TheHostAndTheCoreSeedTheSameList) {
  const engine::Manifest host = engine::seed_manifest();
  const json::value core = net::seed_version_list();
  const json::array* listed = json::array_member(core, "versions");
  ASSERT_TRUE(listed);
  ASSERT_EQ(host.versions.size(), listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ(host.versions[i].id, json::text_member((*listed)[i], "id").value_or("")) << i;
    EXPECT_EQ(host.versions[i].type, "release") << i;
  }
  // The two sides store it differently: the host keeps an object with a "release" member, the core
  // a plain string.
  EXPECT_EQ(json::text_member(host.latest, "release"), json::text_member(core, "latest"));
}

}  // namespace

}  // namespace engine
