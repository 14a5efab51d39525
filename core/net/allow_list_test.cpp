/*
 * Pins down the allow-list, the origin key, the order of mirror candidates and the cooling of
 * failed sources. Hosts come from the shared constants, so the expectations follow the same table
 * as the code, and paths are spelled out to show each rewrite. The cooling tests pass in their own
 * clock, so seconds go by without waiting.
 */
#include "core/net/allow_list.h"

#include <gtest/gtest.h>

#include "core/net/mirrors.h"
#include "core/net/service_addresses.h"
#include "core/net/source_health.h"
#include "tests/support/error_text.h"

namespace net {

using test_support::error_text;
using namespace std::string_literals;

namespace {
std::string https(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}
}  // namespace

TEST(AllowList, HasTwentyThreeEntriesOfTwentyOneHosts) {
  auto hosts = net::allowed_hosts();
  EXPECT_EQ(hosts.size(), 23u);
  // The copy is sorted first because std::unique drops only neighbouring repeats; 23 entries less
  // two repeats leave 21.
  std::vector<std::string_view> distinct(hosts.begin(), hosts.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), 21u);
}

// Refusals are told apart by message: text that does not parse is malformed, while a parsed URL
// with the wrong scheme or host is not allowed. In the "@evil.example" case the listed name is
// only the user part, and the host is evil.example.
TEST(AllowList, AcceptsHttpsOnListedHostsOnly) {
  const std::string library = std::string(net::kGameLibraryHost);
  struct Case {
    std::string url;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {https(library, "/a/b.jar"), std::nullopt},
      {"https://" + library + ":8443/a.jar", std::nullopt},
      {"https://user@" + library + "/a.jar", std::nullopt},
      {"HTTPS://" + library + "/a.jar", std::nullopt},
      {https(net::kModrinthCdnHost, "/data/x.jar?download=1"), std::nullopt},
      {"http://" + library + "/a.jar", net::kNotAllowed},
      {"ftp://" + library + "/a.jar", net::kNotAllowed},
      {https("cdn." + library), net::kNotAllowed},
      {https(library + "."), net::kNotAllowed},
      {"https://" + library + "@evil.example/a.jar", net::kNotAllowed},
      {https("evil.example"), net::kNotAllowed},
      {"not a url", net::kMalformedUrl},
      {"", net::kMalformedUrl},
  };
  for (const auto& c : cases) {
    auto result = net::download_url(c.url);
    // gtest evaluates the streamed text only when the expectation fails, so error() is not called
    // on a good result.
    if (!c.refusal)
      EXPECT_TRUE(result) << c.url << ": " << result.error();
    else
      EXPECT_EQ(error_text(result), *c.refusal) << c.url;
  }
}

// Covers the three kinds of answer: a key without path, query or default port, "null" for a URL
// without a host, and empty text where there is no scheme. The IPv6 host keeps its brackets, which
// separate it from the port.
TEST(OriginKey, KeepsOnlyPortsThatAreNotTheDefault) {
  struct Case {
    std::string url, key;
  } cases[] = {
      {"https://Example.COM/path?q=1", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://example.com:80/", "http://example.com"},
      {"https://[::1]:9000/", "https://[::1]:9000"},
      {"data:text/plain,hello", "null"},
      {"no url at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::origin_key(c.url), c.key) << c.url;
}

TEST(Mirrors, FileCandidatesFollowTheTableOnlyWithAnExpectedSha1) {
  const auto library = https(net::kGameLibraryHost, "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar");
  // The official URL stands third here: two mirrors come before it and Maven Central after it,
  // each with its own path prefix.
  EXPECT_EQ(
      net::file_candidates(library, true),
      (std::vector<std::string>{
          https(net::kTrustedMirror1Host, "/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"),
          https(net::kMavenMirrorHost, "/repository/public/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"),
          library,
          https(net::kMavenCentralHost, "/maven2/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"),
      }));
  // Without an expected SHA-1 the given URL is the only candidate.
  EXPECT_EQ(net::file_candidates(library, false), std::vector<std::string>{library});

  const auto asset = https(net::kGameAssetHost, "/ab/abcdef");
  EXPECT_EQ(
      net::file_candidates(asset, true),
      (std::vector<std::string>{https(net::kTrustedMirror1Host, "/assets/ab/abcdef"), asset}));
  const auto forge = https(net::kForgeMavenHost, "/net/forge/x.jar");
  EXPECT_EQ(net::file_candidates(forge, true).front(),
            https(net::kTrustedMirror1Host, "/maven/net/forge/x.jar"));

  // A listed host without a mirror rule keeps its own URL as the only candidate, even with a
  // SHA-1.
  const auto cdn = https(net::kModrinthCdnHost, "/data/abc/x.jar");
  EXPECT_EQ(net::file_candidates(cdn, true), std::vector<std::string>{cdn});
  // The prefix test is exact: a look-alike host is no official source.
  const auto lookalike = "https://" + std::string(net::kGameAssetHost) + ".evil.example/x";
  EXPECT_EQ(net::file_candidates(lookalike, true), std::vector<std::string>{lookalike});
}

TEST(Mirrors, MetadataRewritesGoToTheFirstMirror) {
  const auto manifest = https(net::kGameMetadataHost, "/mc/game/version_manifest_v2.json");
  EXPECT_EQ(net::metadata_candidates(manifest),
            (std::vector<std::string>{
                https(net::kTrustedMirror1Host, "/mc/game/version_manifest_v2.json"), manifest}));
  const auto fabric = https(net::kFabricMetadataHost, "/v2/versions/loader");
  EXPECT_EQ(net::metadata_candidates(fabric).front(),
            https(net::kTrustedMirror1Host, "/fabric-meta/v2/versions/loader"));
  // The rewrite depends on the path as well as the host: /v2 goes to the mirror first, /v1 stays
  // with the official source.
  const auto fabric_v1 = https(net::kFabricMetadataHost, "/v1/versions");
  EXPECT_EQ(net::metadata_candidates(fabric_v1), std::vector<std::string>{fabric_v1});
  const auto download = https(net::kGameDownloadHost, "/v1/objects/x/client.jar");
  EXPECT_EQ(net::metadata_candidates(download), std::vector<std::string>{download});
}

TEST(SourceHealth, FailedOriginCoolsForNinetySecondsAndMovesBehind) {
  std::int64_t now = 1'000;
  // The clock is captured by reference, so each change of now below is seen by the next call.
  net::SourceHealth health([&] { return now; });
  const std::vector<std::string> urls = {"https://a.example/1", "https://b.example/2",
                                         "https://c.example/3"};

  // The path differs from the one in urls, yet urls[0] moves back: a failure counts for the whole
  // origin.
  health.failed("https://a.example/other", "下载连接失败。");
  EXPECT_EQ(health.order(urls), (std::vector<std::string>{urls[1], urls[2], urls[0]}));
  now += 1;
  health.failed("https://b.example/x", "下载中断，本次文件未完成。");
  EXPECT_EQ(health.order(urls), (std::vector<std::string>{urls[2], urls[0], urls[1]}))
      << "order is kept within each group";

  // With k for kCoolingSeconds, a failed at 1000 and b at 1001. The clock now reads 999 + k, one
  // second before a is free again, so c still leads.
  now += net::kCoolingSeconds - 2;
  EXPECT_EQ(health.order(urls).front(), urls[2]);
  // At 1000 + k a returns to its old place in front of c, while b cools until 1001 + k.
  now += 1;
  EXPECT_EQ(health.order(urls), (std::vector<std::string>{urls[0], urls[2], urls[1]}))
      << "a stays cooling until its second is reached, b a second longer";
}

// These messages concern the file, the request or the user's choice and not the reachability of
// the source, so the order must stay as given.
TEST(SourceHealth, MissingFilesBadRequestsAndCancelsDoNotCount) {
  net::SourceHealth health([] { return std::int64_t{50}; });
  const std::vector<std::string> urls = {"https://a.example/1", "https://b.example/2"};
  for (auto message : {"下载 x.jar：无法找到资源，文件可能已迁移或该版本暂不可用（HTTP 404）",
                       "获取下载信息：请求格式不正确（HTTP 400）", "已取消下载。"})
    health.failed(urls[0], message);
  EXPECT_EQ(health.order(urls), urls);

  health.break_for_test();
  // The same message moved an origin behind in the test above, so the unchanged order comes from
  // the broken lock.
  health.failed(urls[0], "下载连接失败。");
  EXPECT_EQ(health.order(urls), urls) << "a broken lock forgets and keeps the order";
}

}  // namespace net
