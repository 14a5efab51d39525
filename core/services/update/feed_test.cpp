/*
 * Tests how an update feed is parsed, checked against the current version, shaped for the reply
 * and fetched over HTTPS. The pure tests hand status() a built Feed or parse_feed() a text. The
 * network tests start an HttpsFake, point the endpoints at it, set what the feed's address answers
 * and then run fetch_once or fetch_resilient to the end through run_task. The builders below give
 * a reply that passes, so that a test changes just the part it is about. Failures are compared by
 * their full sentence.
 */
#include "core/services/update/feed.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "platform/platform_identity.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"

namespace services::update {

using namespace std::chrono_literals;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::TestEndpoints;

namespace {

// The failure's sentence; empty for a success.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

constexpr std::string_view kCurrent = "0.6.22";
constexpr std::string_view kFeedHost = "update.vantlock.app";
constexpr std::string_view kFeedPath = "/vantlock/software/up.php";

// The signature is filled by default, since a newer version with a blank one is refused; tests
// about signatures pass their own.
Feed feed(std::string latest, std::string signature = "sig") {
  Feed f;
  f.latest_version = std::move(latest);
  f.download_url = "https://dl.example/kestrove.tar.gz";
  f.signature = std::move(signature);
  return f;
}

// `extra` goes in just before the closing brace, so it has to bring its own leading comma, as in
// `,"silent_update":true`.
std::string feed_text(std::string_view latest, std::string_view extra = "") {
  return std::string(R"({"latest_version":")") + std::string(latest) +
         R"(","force_update":true,"download_url":"https://dl.example/k.tar.gz","signature":"s")" +
         std::string(extra) + "}";
}

FakeRoute serving(std::string body) {
  FakeRoute route;
  route.body = std::move(body);
  route.content_type = "application/json";
  return route;
}

// The User-Agent lets a fake tell several clients apart, and `limit` bounds a request that would
// otherwise wait for a stalled answer.
net::Client client(std::string user_agent = "Kestrove/test",
                   std::chrono::milliseconds limit = 0ms) {
  auto builder = net::builder();
  builder.config().user_agent = std::move(user_agent);
  builder.config().max_redirects = 4;
  builder.config().request_timeout = limit;
  return *builder.build();
}

// Makes one attempt and keeps the FetchError, so that tests can see try_alternates beside the
// message; fetch_all only gets the final sentence.
std::expected<UpdateStatus, FetchError> fetch(net::Client through = client()) {
  return test_support::run_task(
      fetch_once(std::move(through), std::string(net::kUpdateFeed), std::string(kCurrent)));
}

// `compatible` is the route tried first; the text paired with each alternate is the label it
// carries in the combined failure message.
Result<UpdateStatus> fetch_all(std::vector<std::pair<std::string, net::Client>> alternates,
                               net::Client compatible = client()) {
  return test_support::run_task(fetch_resilient(std::move(compatible), std::move(alternates),
                                                std::string(net::kUpdateFeed),
                                                std::string(kCurrent)));
}

}  // namespace

TEST(UpdateStatus, ValidatesAndShapesTheFeed) {
  struct Case {
    const char* name;
    Feed feed;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"same version, no signature", feed("0.6.22", ""), nullptr},
      {"newer, blank signature", feed("0.7.0", " \n\t"), kSignatureMissing.data()},
      {"older, blank signature", feed("0.6.0", " "), nullptr},
      {"newer, signature too long", feed("0.7.0", std::string(8193, 's')),
       kSignatureMissing.data()},
      {"lower-case v and spaces", feed(" v1.2.3 "), nullptr},
      {"upper-case V", feed("V1.2.3"), kLatestVersionInvalid.data()},
      {"not a version", feed("latest"), kLatestVersionInvalid.data()},
  };
  for (auto& c : cases) {
    auto shaped = status(c.feed, kCurrent);
    // The comparison reads c.error up to its terminating zero, so the constants whose data() fills
    // the table have to be zero-terminated.
    if (c.error) {
      EXPECT_EQ(error_of(shaped), c.error) << c.name;
    } else {
      EXPECT_TRUE(shaped) << c.name << ": " << error_of(shaped);
    }
  }
  // Spaces and the lower-case "v" are gone from the shaped version, so later comparisons and the
  // reply see plain "1.2.3".
  EXPECT_EQ(status(feed(" v1.2.3 "), kCurrent)->latest_version, "1.2.3");
  // A current version that cannot be read has a sentence of its own, apart from the one for a bad
  // latest version.
  EXPECT_EQ(error_of(status(feed("0.7.0"), "0.6.2x")), kCurrentVersionUnreadable);

  // With nothing newer to install, force_update and the history are dropped although the feed sets
  // both.
  Feed same = feed("0.6.22", "");
  same.force_update = true;
  same.silent_update = true;
  same.release_history = {{"0.6.22", {"x"}}};
  auto current = status(same, kCurrent);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->available);
  EXPECT_FALSE(current->force_update);
  EXPECT_TRUE(current->silent_update) << "mirrors the feed either way";
  EXPECT_TRUE(current->release_history.empty());

  Feed forced = feed("0.7.0");
  forced.force_update = true;
  EXPECT_TRUE(status(forced, kCurrent)->force_update);
  forced.silent_update = true;
  EXPECT_FALSE(status(forced, kCurrent)->force_update) << "a silent update is never forced";
}

// The feed names the running version here, so no update is on offer and still the address is
// checked. An http scheme, user information and excess length are invalid, while an empty text or
// one that is no URL counts as unset.
TEST(UpdateStatus, RefusesBadDownloadAddressesEvenWithoutAnUpdate) {
  struct Case {
    std::string url;
    std::string_view error;
  } cases[] = {
      {"http://dl.example/k.tar.gz", kDownloadUrlInvalid},
      {"https://user@dl.example/k.tar.gz", kDownloadUrlInvalid},
      {"https://:secret@dl.example/k.tar.gz", kDownloadUrlInvalid},
      {"https://dl.example/" + std::string(4097 - 19, 'a'), kDownloadUrlInvalid},
      {"", kDownloadUrlUnset},
      {"not a url", kDownloadUrlUnset},
  };
  ASSERT_EQ(cases[3].url.size(), 4097u);
  for (const auto& c : cases) {
    Feed same = feed("0.6.22");
    same.download_url = c.url;
    EXPECT_EQ(error_of(status(same, kCurrent)), c.error) << c.url;
  }
  // One character fewer, 4096, is accepted, which fixes the limit between the two lengths.
  Feed longest = feed("0.6.22");
  longest.download_url = "https://dl.example/" + std::string(4096 - 19, 'a');
  EXPECT_TRUE(status(longest, kCurrent));
  // The scheme and host become lower case, the default port 443 goes, and "a/.." folds away,
  // leaving "/b".
  longest.download_url = "HTTPS://dl.example:443/a/../b";
  auto normalized = status(longest, kCurrent);
  ASSERT_TRUE(normalized) << normalized.error();
  EXPECT_EQ(normalized->download_url, "https://dl.example/b") << "the URL as it will be sent";
}

// The range leaves out the current version and takes in the latest. From 0.6.22 to 0.7.0 that
// keeps 0.6.23, 0.6.24 and 0.7.0, in rising order whatever the feed's order; 0.8.0 lies beyond it
// and "garbage" has no version to compare.
TEST(UpdateStatus, KeepsTheHistoryBetweenCurrentAndLatest) {
  Feed f = feed("0.7.0");
  for (const char* version : {"0.7.0", "0.6.23", "0.6.22", "v0.7.0", "0.8.0", "garbage"})
    f.release_history.push_back({version, {version}});
  // Both caps are exceeded at once: 25 changes are cut to 20, and each text of 600 characters to
  // 500.
  f.release_history.push_back({"0.6.24", std::vector<std::string>(25, std::string(600, 'c'))});
  f.release_notes = std::vector<std::string>(250, "note");
  f.release_notes[0] = std::string(501, 'n');
  // An empty note keeps its place, so the notes after it do not move up.
  f.release_notes[1] = "";
  auto shaped = status(f, kCurrent);
  ASSERT_TRUE(shaped);
  ASSERT_EQ(shaped->release_history.size(), 3u);
  EXPECT_EQ(shaped->release_history[0], (ReleaseNotes{"0.6.23", {"0.6.23"}}));
  EXPECT_EQ(shaped->release_history[1].version, "0.6.24");
  EXPECT_EQ(shaped->release_history[1].changes.size(), 20u);
  EXPECT_EQ(shaped->release_history[1].changes[0].size(), 500u);
  EXPECT_EQ(shaped->release_history[2], (ReleaseNotes{"0.7.0", {"0.7.0"}}))
      << "the first of equal versions stays";
  EXPECT_EQ(shaped->release_notes.size(), 200u);
  EXPECT_EQ(shaped->release_notes[0].size(), 500u);
  EXPECT_EQ(shaped->release_notes[1], "");

  // The feed lists 1.0.69 down to 1.0.0. The cap keeps the first 64, 1.0.69 to 1.0.6, and sorting
  // then puts 1.0.6 in front; sorting before the cap would have kept 1.0.0 to 1.0.63 instead.
  Feed many = feed("9.0.0");
  for (int i = 0; i < 70; ++i)
    many.release_history.push_back({"1.0." + std::to_string(69 - i), {}});
  auto capped = status(many, kCurrent);
  ASSERT_EQ(capped->release_history.size(), 64u);
  EXPECT_EQ(capped->release_history.front().version, "1.0.6") << "the first 64 in feed order";
  EXPECT_EQ(capped->release_history.back().version, "1.0.69");
}

// Compares the whole text, so a moved, added or renamed key fails. The feed had the signature
// "sig", which must not appear; checked_at is set by hand to give a fixed text.
TEST(UpdateStatus, ReplyKeepsItsKeyOrderWithoutTheSignature) {
  auto shaped = *status(feed("0.7.0"), kCurrent);
  shaped.checked_at = 5;
  shaped.release_notes = {"n"};
  shaped.release_history = {{"0.7.0", {"c"}}};
  EXPECT_EQ(json::compact_ordered(status_json(shaped)),
            R"({"current_version":"0.6.22","latest_version":"0.7.0","available":true,)"
            R"("force_update":false,"silent_update":false,)"
            R"("download_url":"https://dl.example/kestrove.tar.gz","checked_at":5,)"
            R"("release_notes":["n"],"release_history":[{"version":"0.7.0","changes":["c"]}]})");
}

// White space around the object and unknown keys, at the top or inside a history entry, are
// accepted.
TEST(UpdateFeed, ReadsOnlyOneWellFormedFeed) {
  EXPECT_TRUE(parse_feed(" \n" + feed_text("0.7.0") + "\n "));
  auto full = parse_feed(
      feed_text("0.7.0", R"(,"silent_update":true,"release_notes":["a"],"unknown":[1],)"
                         R"("release_history":[{"version":"0.7.0","changes":["b"],"date":"x"}])"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->silent_update);
  EXPECT_EQ(full->release_history.size(), 1u);
  // In order: no text, text after the object, a repeated key, missing required keys, three wrongly
  // shaped fields and a top level that is no object. They share one sentence, so a caller cannot
  // tell them apart.
  for (const std::string text : {
           std::string(""),
           feed_text("0.7.0") + "x",
           feed_text("0.7.0", R"(,"signature":"again")"),
           std::string(R"({"latest_version":"0.7.0","download_url":"https://a/b"})"),
           feed_text("0.7.0", R"(,"silent_update":"yes")"),
           feed_text("0.7.0", R"(,"release_notes":[1])"),
           feed_text("0.7.0", R"(,"release_history":[{"version":"0.7.0"}])"),
           std::string("[]"),
       })
    EXPECT_EQ(error_of(parse_feed(text)), kFeedInvalid) << text;
}

// The target is compared as one string, which fixes the order of the query's parameters as well as
// their values.
TEST(UpdateFeed, AsksWithTheQueryInOrderAndNoCache) {
  HttpsFake fake{{std::string(kFeedHost)}};
  TestEndpoints endpoints{fake};
  fake.route(std::string(kFeedHost), std::string(kFeedPath), serving(feed_text("v0.7.0")));
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->available);
  // The status keeps the signature for the code that checks the package, though status_json leaves
  // it out.
  EXPECT_EQ(got->signature, "s");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& identity = platform::this_platform();
  EXPECT_EQ(requests[0].target, std::string(kFeedPath) +
                                    "?platform=" + std::string(identity.platform_name) +
                                    "&arch=" + identity.update_arch + "&current=0.6.22&history=1");
  bool no_cache = false;
  for (const auto& [name, value] : requests[0].headers)
    if (name == "Cache-Control" && value == "no-cache") no_cache = true;
  EXPECT_TRUE(no_cache);
}

// For each failure, checks the sentence and whether another route is worth trying. Broken
// transport, a timeout, an HTTP error or a reply that is no feed allow it; an oversized feed, a
// redirect to http or a bad version are final.
TEST(UpdateFeed, ClassifiesEachFailure) {
  HttpsFake fake{{std::string(kFeedHost)}};
  TestEndpoints endpoints{fake};
  const std::string padded = feed_text("0.7.0");
  // Trailing spaces are legal after the object, so padding reaches the size limit while the feed
  // still parses; only the byte count differs from the next route.
  FakeRoute exact = serving(padded + std::string(kMaxFeedBytes - padded.size(), ' '));
  FakeRoute over = serving(padded + std::string(kMaxFeedBytes + 1 - padded.size(), ' '));
  // A chunked reply announces no total length, so the limit has to hold on the bytes as they
  // arrive.
  FakeRoute over_chunked = over;
  over_chunked.chunked = true;
  FakeRoute insecure;
  insecure.redirect_to = "http://" + std::string(kFeedHost) + "/plain";
  FakeRoute cut = serving(padded);
  cut.cut_after = 10;
  FakeRoute stalled;
  stalled.stall_head = true;
  // Twice the 2000 ms limit of the client used below, so the client gives up first.
  stalled.stall_time = 4000ms;
  FakeRoute unavailable = serving("busy");
  unavailable.status = 503;
  struct Case {
    const char* name;
    FakeRoute route;
    std::string message;  // empty: success
    bool try_alternates;
  } cases[] = {
      {"exactly 128 KiB", exact, "", false},
      {"one byte more", over, std::string(kFeedTooLarge), false},
      {"one byte more, chunked", over_chunked, std::string(kFeedTooLarge), false},
      {"redirect to http", insecure, std::string(kInsecureRedirect), false},
      {"body cut", cut, std::string(kFeedBroken), true},
      {"no answer", stalled, std::string(kTimedOut), true},
      {"HTTP 503", unavailable, net::http(503, kCheckAction), true},
      {"not JSON", serving("<html>"), std::string(kFeedInvalid), true},
      {"empty", serving(""), std::string(kFeedInvalid), true},
      {"bad version", serving(feed_text("V0.7.0")), std::string(kLatestVersionInvalid), false},
  };
  for (const auto& c : cases) {
    // Every case uses the same host and path, so each pass sets that route anew before it fetches.
    fake.route(std::string(kFeedHost), std::string(kFeedPath), c.route);
    // Long enough for a loaded machine to move 128 KiB, short against the stall.
    auto got = fetch(client("Kestrove/test", 2000ms));
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().try_alternates, c.try_alternates) << c.name;
  }
  EXPECT_EQ(fake.count(kFeedHost, "/plain"), 0u) << "the http hop is never contacted";

  // This second set of endpoints lists the feed host as refusing, so the fetch fails before any
  // answer and may try elsewhere.
  TestEndpoints refusing{fake, {std::string(kFeedHost)}};
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotConnected);
  EXPECT_TRUE(refused.error().try_alternates);
}

// The compatible client goes first and the alternates follow only after a failure that allows
// them. Its 1500 ms stall against a 400 ms limit makes it time out; "slow" answers 502 after 300
// ms, "fast" 404 at once, and any other agent gets a good feed.
TEST(UpdateFeed, TriesTheAlternatesOnlyWhenAnotherRouteMightHelp) {
  HttpsFake fake{{std::string(kFeedHost)}};
  TestEndpoints endpoints{fake};
  // Each client names itself in its User-Agent; the fake answers each its own way.
  fake.respond(std::string(kFeedHost), std::string(kFeedPath), [&](const auto& request) {
    std::string agent;
    for (const auto& [name, value] : request.headers)
      if (name == "User-Agent") agent = value;
    FakeRoute route = serving(feed_text("0.7.0"));
    if (agent == "compatible") {
      route.stall_head = true;
      route.stall_time = 1500ms;
    } else if (agent == "slow") {
      route.head_delay = 300ms;
      route.status = 502;
    } else if (agent == "fast") {
      route.status = 404;
    } else if (agent == "big") {
      route = serving(std::string(kMaxFeedBytes + 1, ' '));
    }
    return route;
  });

  // "slow" is listed before "fast" but its failure comes last in the sentence: the alternates run
  // side by side and are reported as they fail, after the compatible route. The count of 3
  // includes that route.
  auto all_failed = fetch_all({{"直接连接", client("slow")}, {"物理网卡连接", client("fast")}},
                              client("compatible", 400ms));
  EXPECT_EQ(error_of(all_failed),
            "检查更新未完成，已尝试 3 种连接方式。兼容连接：连接或响应超时；" +
                std::string("物理网卡连接：") + net::http(404, kCheckAction) + "；直接连接：" +
                net::http(502, kCheckAction));

  // One good alternate is enough, whatever the other one answers.
  auto won = fetch_all({{"直接连接", client("slow")}, {"物理网卡连接", client("good")}},
                       client("compatible", 400ms));
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->latest_version, "0.7.0");

  EXPECT_EQ(error_of(fetch_all({}, client("compatible", 400ms))),
            "检查更新未完成，已尝试 1 种连接方式。兼容连接：连接或响应超时");

  // Clears the requests of the fetches above, so that the count below belongs to this fetch alone.
  fake.clear_log();
  EXPECT_EQ(error_of(fetch_all({{"直接连接", client("good")}}, client("big"))), kFeedTooLarge);
  EXPECT_EQ(fake.requests().size(), 1u) << "a final failure tries no other route";
}

}  // namespace services::update
