/*
 * Exercises the icon cache from its pure helpers up to the two commands: address filtering, image
 * sniffing and list building first, then refresh and cached reads, then pruning. The command tests
 * put a fake HTTPS host in place of the content host and count its requests, which is how a cache
 * hit is told apart from a download. Tests of age also hold the clock, because freshness compares
 * the stored check time with the current one. Cache files live under the fixture's temporary data
 * folder, so entries carry over between calls within one test.
 */
#include "core/content/icons/mod_icons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/base/base64.h"
#include "core/base/data_url.h"
#include "core/base/json.h"
#include "core/net/service_addresses.h"
#include "tests/support/held_clock.h"
#include "tests/support/https_fake.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/png_files.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace content::icons {

namespace fs = std::filesystem;

namespace {

using test_support::FakeRoute;

// An owning string, since the helpers below build addresses by concatenation.
const std::string kCdn(net::kModrinthCdnHost);
std::string cdn(std::string_view path) {
  return "https://" + kCdn + std::string(path);
}

// A PNG head claiming `width` x `height`, padded to `size` bytes.
std::string png_head(std::uint32_t width, std::uint32_t height, std::size_t size = 24) {
  // The length 16 is passed because the literal holds zero bytes; without it the string would end
  // after the 8-byte signature. The count is 8 signature bytes, 4 length bytes and the 4 letters
  // of the chunk name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // PNG stores both numbers with the high byte first, so 2049 (0x801) becomes 00 00 08 01. Width
  // and height bring the head to 24 bytes.
  for (std::uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  // Padding can only lengthen the head: a `size` under 24 still leaves all 24 bytes.
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

// Each refused address breaks one rule. An empty fragment ("#" with nothing after it) counts as a
// fragment, a host that merely begins with the content host is another host, and 2048 letters plus
// the scheme and host exceed the 2048-byte limit. An explicit port 443 is accepted, and so is a
// query.
TEST(ModIcons, OnlyPlainHttpsAddressesOnTheContentHostAreAllowed) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {{cdn("/data/a/icon.png"), true},
               {cdn("/data/a/icon.png?x=1"), true},
               {"https://" + kCdn + ":443/i.png", true},
               {"http://" + kCdn + "/i.png", false},
               {"https://example.org/i.png", false},
               {"https://" + kCdn + ":8443/i.png", false},
               {"https://user@" + kCdn + "/i.png", false},
               {"https://user:pw@" + kCdn + "/i.png", false},
               {cdn("/i.png#top"), false},
               {cdn("/i.png#"), false},
               {"https://" + kCdn + ".evil.example/i.png", false},
               {cdn("/" + std::string(2048, 'a')), false},
               {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(content::icons::allowed(c.url), c.allowed) << c.url;
}

// The PNG cases sit on the size limits: a side of 2048 passes, 2049 and 0 do not, and 23 bytes
// lack the last byte of the height. The SVG cases show that tags match in any letter case, that
// spaces before the "=" of a handler do not hide it, and that even a reference within the same
// picture, url(#a), is refused.
TEST(ModIcons, SniffingAcceptsFiveKindsAndSafeSvgOnly) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"png", test_support::rgba_png(16, 16), "image/png"},
      {"png 2048 square", png_head(2048, 2048), "image/png"},
      {"png too wide", png_head(2049, 16), std::nullopt},
      {"png without width", png_head(0, 10), std::nullopt},
      {"png head cut", png_head(16, 16).substr(0, 23), std::nullopt},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"gif", "GIF89a....", "image/gif"},
      {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect/></svg>", "image/svg+xml"},
      {"svg after bom and spaces", "\xef\xbb\xbf  \n<svg><path d='M0 0'/></svg>", "image/svg+xml"},
      {"xml prolog", "<?xml version='1.0'?><svg></svg>", "image/svg+xml"},
      {"svg with script", "<svg><SCRIPT>alert(1)</SCRIPT></svg>", std::nullopt},
      {"svg with handler", "<svg onload = 'x()'></svg>", std::nullopt},
      {"svg with link", "<svg><a href='x'/></svg>", std::nullopt},
      {"svg with css url", "<svg><rect fill='url(#a)'/></svg>", std::nullopt},
      {"xml without svg", "<?xml version='1.0'?><html/>", std::nullopt},
      {"not utf-8", "<svg>\xff</svg>", std::nullopt},
      {"text", "hello", std::nullopt},
  };
  // The case name is printed on failure, since the bytes themselves may not be printable.
  for (const auto& c : cases) EXPECT_EQ(content::icons::mime(c.bytes), c.mime) << c.name;
}

// None of the seventeen addresses is allowed, yet the call fails instead of returning an empty
// list, so the limit applies to the raw count.
TEST(ModIcons, AddressListIsBoundedBeforeFilteringAndDeduplicated) {
  std::vector<json::value> seventeen(17, json::value("http://nope"));
  EXPECT_EQ(content::icons::urls(seventeen).error(), content::icons::kTooManySources);
  std::vector<json::value> sources;
  // Sixteen entries are exactly the limit. The remainder by 6 yields /i0 to /i5 and then repeats,
  // so six remain, with /i0 still in front.
  for (int i = 0; i < 16; ++i) sources.push_back(json::value(cdn("/i" + std::to_string(i % 6))));
  auto kept = content::icons::urls(sources);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 6u);
  EXPECT_EQ(kept->front(), cdn("/i0"));
}

// Runs the two commands against the fixture's state. Results are compared as sets, so these tests
// say nothing about the order of the returned icons.
class ModIconsRefresh : public test_support::OneInstanceState {
 protected:
  // Each entry is the address, a space and the first 22 characters of the data URL, which is just
  // enough for the whole of "data:image/png;base64,". Longer kinds are cut, so an SVG shows as
  // "data:image/svg+xml;bas". A failed command is reported and gives an empty set.
  std::set<std::string> refresh(const std::vector<std::string>& addresses) {
    std::vector<json::value> sources(addresses.begin(), addresses.end());
    auto icons = test_support::run_task(content::icons::mod_icons_refresh(*state, sources));
    EXPECT_TRUE(icons) << icons.error();
    std::set<std::string> out;
    if (icons)
      for (const auto& icon : *icons) out.insert(icon.url + " " + icon.image.substr(0, 22));
    return out;
  }
  // The same summary for the command that answers from cache files, so both can be held against
  // one expected set.
  std::set<std::string> cached(const std::vector<std::string>& addresses) {
    std::vector<json::value> sources(addresses.begin(), addresses.end());
    auto icons = test_support::run_task(content::icons::mod_icons_cached(*state, sources));
    EXPECT_TRUE(icons) << icons.error();
    std::set<std::string> out;
    if (icons)
      for (const auto& icon : *icons) out.insert(icon.url + " " + icon.image.substr(0, 22));
    return out;
  }
  // The first call creates the held clock and later calls move it, in either direction. A test
  // that never calls this runs without a held clock.
  void at_time(std::uint64_t seconds) {
    if (clock)
      clock->set(seconds);
    else
      clock.emplace(seconds);
  }
  // Empty until at_time is first used; once created, the clock stays held until the fixture is
  // destroyed.
  std::optional<test_support::HeldClock> clock;
  fs::path cache = dir / "data" / "cache" / "mod-icons";
};

// Nine addresses go in and four icons come out; the rest are left out without failing the command.
// The inner block ends the fake server, so the last two checks can be met from disk alone.
TEST_F(ModIconsRefresh, DownloadsOnlyAcceptedImagesAndServesThemFromTheCache) {
  std::vector<std::string> addresses;
  std::set<std::string> expected;
  {
    test_support::HttpsFake fake{{kCdn}};
    test_support::TestEndpoints endpoints{fake};
    const std::string png = test_support::rgba_png(16, 16);
    fake.route(kCdn, "/png", {.body = png});
    fake.route(kCdn, "/jpeg", {.body = "\xff\xd8\xff\xe0 jpeg"});
    fake.route(kCdn, "/svg", {.body = "<svg><rect/></svg>"});
    fake.route(kCdn, "/script", {.body = "<svg><script>x</script></svg>"});
    // The body is a good PNG, so only the status can be the reason to refuse it.
    fake.route(kCdn, "/missing", {.status = 404, .body = png});
    // Exactly 262,144 bytes is accepted. One byte more is refused both in chunks, where no length
    // is announced, and with a declared length.
    fake.route(kCdn, "/exact", {.body = png_head(16, 16, 262'144), .chunked = true});
    fake.route(kCdn, "/chunked-over", {.body = png_head(16, 16, 262'145), .chunked = true});
    fake.route(kCdn, "/declared-over", {.body = png_head(16, 16, 262'145)});
    // The target is a valid icon on the same host, so refusing it shows that redirects are not
    // followed.
    fake.route(kCdn, "/redirect", {.redirect_to = cdn("/png")});
    for (std::string path : {"/png", "/jpeg", "/svg", "/script", "/missing", "/exact",
                             "/chunked-over", "/declared-over", "/redirect"})
      addresses.push_back(cdn(path));
    expected = {cdn("/png") + " data:image/png;base64,", cdn("/jpeg") + " data:image/jpeg;base64",
                cdn("/svg") + " data:image/svg+xml;bas", cdn("/exact") + " data:image/png;base64,"};
    EXPECT_EQ(refresh(addresses), expected);
    // A followed redirect would have made this 2.
    EXPECT_EQ(fake.count(kCdn, "/png"), 1u);
    EXPECT_EQ(fake.count(kCdn, "/redirect"), 1u);
    for (const auto& request : fake.requests()) {
      bool agent = false;
      for (const auto& [name, value] : request.headers)
        agent = agent || (name == "User-Agent" && value == "Kestrove/0.6.22");
      EXPECT_TRUE(agent) << request.path;
    }
    // Fresh entries cost no request.
    EXPECT_EQ(refresh(addresses), expected);
    // The count is unchanged from the first round, so the second answer came from the cache.
    EXPECT_EQ(fake.count(kCdn, "/png"), 1u);
  }
  // With the server gone both commands still answer from the cache.
  EXPECT_EQ(cached(addresses), expected);
  EXPECT_EQ(refresh(addresses), expected);
}

// Fourteen days are 14 x 86,400 = 1,209,600 seconds. One second less is still fresh, while the
// exact value already causes a download.
TEST_F(ModIconsRefresh, FreshnessEndsAfterFourteenDaysAndNeverLiesInTheFuture) {
  test_support::HttpsFake fake{{kCdn}};
  test_support::TestEndpoints endpoints{fake};
  fake.route(kCdn, "/i.png", {.body = test_support::rgba_png(4, 4)});
  const std::string url = cdn("/i.png");
  const std::uint64_t start = 1'800'000'000;
  at_time(start);
  refresh({url});
  ASSERT_EQ(fake.count(kCdn, "/i.png"), 1u);

  at_time(start + 1'209'599);
  refresh({url});
  EXPECT_EQ(fake.count(kCdn, "/i.png"), 1u);
  at_time(start + 1'209'600);
  refresh({url});
  EXPECT_EQ(fake.count(kCdn, "/i.png"), 2u);
  // The entry now says start + 1,209,600; a clock before that refreshes it.
  at_time(start);
  refresh({url});
  EXPECT_EQ(fake.count(kCdn, "/i.png"), 3u);
}

// The route answers with a PNG first and status 500 afterwards. Twenty days exceed the fourteen of
// freshness, and the count of 2 proves that the download was tried before the old icon was used.
TEST_F(ModIconsRefresh, AFailedDownloadFallsBackToTheStaleIcon) {
  test_support::HttpsFake fake{{kCdn}};
  test_support::TestEndpoints endpoints{fake};
  const std::string url = cdn("/old.png");
  fake.route_url(url, {{.body = test_support::rgba_png(4, 4)}, {.status = 500, .body = "no"}});
  at_time(1'800'000'000);
  EXPECT_EQ(refresh({url}).size(), 1u);
  at_time(1'800'000'000 + 20 * 86'400);
  EXPECT_EQ(refresh({url}), (std::set<std::string>{url + " data:image/png;base64,"}));
  EXPECT_EQ(fake.count(kCdn, "/old.png"), 2u);
}

TEST_F(ModIconsRefresh, CacheFilesMustMatchTheirAddressAndContent) {
  test_support::HttpsFake fake{{kCdn}};
  test_support::TestEndpoints endpoints{fake};
  const std::string url = cdn("/a.png");
  fake.route(kCdn, "/a.png", {.body = test_support::rgba_png(4, 4)});
  // Holding the clock makes checked_at predictable, so the file can be compared byte for byte, key
  // order included.
  at_time(1'800'000'005);
  refresh({url});
  const fs::path file = content::icons::path(dir / "data", url);
  ASSERT_TRUE(fs::exists(file));
  const std::string good = test_support::read_file(file);
  EXPECT_EQ(good, R"({"url":")" + url + R"(","mime":"image/png","checked_at":1800000005,"data":")" +
                      base::encode(test_support::rgba_png(4, 4)) + "\"}");
  struct Case {
    std::string name, text;
  } cases[] = {
      {"other address",
       R"({"url":"https://cdn.modrinth.com/b.png","mime":"image/png","checked_at":1,"data":"iVBORw0KGgo="})"},
      {"wrong kind",
       R"({"url":")" + url + R"(","mime":"image/png","checked_at":1,"data":"R0lGODlh"})"},
      {"bad base64",
       R"({"url":")" + url + R"(","mime":"image/gif","checked_at":1,"data":"R0lGODlh!"})"},
      {"missing key", R"({"url":")" + url + R"(","mime":"image/gif","data":"R0lGODlh"})"},
      {"too large", std::string(524'289, ' ')},
  };
  // Each text replaces the real cache file, and each must read as no icon. The last is 524,289
  // bytes, one over the limit.
  for (const auto& c : cases) {
    test_support::write_file(file, c.text);
    EXPECT_EQ(cached({url}).size(), 0u) << c.name;
  }
  // The same data that failed under image/png passes under image/gif, so the label was what failed
  // there. The check time of 1 is far in the past, which does not matter to a plain cache read.
  test_support::write_file(
      file, R"({"url":")" + url + R"(","mime":"image/gif","checked_at":1,"data":"R0lGODlh"})");
  EXPECT_EQ(cached({url}), (std::set<std::string>{url + " data:image/gif;base64,"}));
}

// Sixty files of 1 MiB against 48 MiB: the twelve oldest, f0 to f11, must go. The text file is not
// counted either, for with it the total would be 61 MiB and f12 would go too.
TEST(ModIconsPrune, TrimsTo48MiBOldestFirst) {
  test_support::TempDir dir;
  for (int i = 0; i < 60; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i) + ".json");
    test_support::write_file(file, std::string(1'048'576, 'x'));
    // Times one second apart fix the order; files written this quickly could otherwise share a
    // time.
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                  std::chrono::seconds(1'700'000'000 + i))));
  }
  test_support::write_file(dir / "other.txt", std::string(1'048'576, 'x'));
  content::icons::prune(dir.path());
  EXPECT_FALSE(fs::exists(dir / "f11.json"));
  EXPECT_TRUE(fs::exists(dir / "f12.json"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

}  // namespace

}  // namespace content::icons
