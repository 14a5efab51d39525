// The rules every redirect hop must pass, against two loopback hosts
// served by two separate fakes (and two plain-HTTP ones for the rule about
// credentials on plain hops).

#include "core/net/http_hops.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/net/http_engine.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"

namespace net {

using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::LoggedRequest;

namespace {

// Names are compared exactly, case included. A missing header and an empty one both give an empty
// string.
std::string header_of(const LoggedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return {};
}

FakeRoute redirect(std::string to, int status = 302) {
  FakeRoute route;
  route.redirect_to = std::move(to);
  route.redirect_status = status;
  return route;
}

FakeRoute serving(std::string body) {
  FakeRoute route;
  route.body = std::move(body);
  return route;
}

// GoogleTest builds a new fixture for each test, so routes and logs start fresh there; within a
// test, the loops over cases must reset them.
class Hops : public ::testing::Test {
 protected:
  Hops() {
    // Every redirect that is followed can land on /end at any of the four hosts, and the body
    // "arrived" proves that it did.
    for (auto* fake : {&a, &b, &plain_a, &plain_b}) fake->route("", "/end", serving("arrived"));
  }

  struct Seen {
    net::Outcome outcome;
    std::string body;
  };

  // The shared client of the state: it follows up to four redirects itself.
  Seen send(net::Request request) {
    auto client = net::state_client(HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
    EXPECT_TRUE(client);
    Seen seen;
    // The sink writes into the local `seen` by reference, which works because `run_task` hands
    // back the outcome before `seen` is returned.
    request.on_body = [&seen](std::string_view piece) -> Result<net::Flow> {
      seen.body.append(piece);
      return net::Flow::kTaken;
    };
    seen.outcome = test_support::run_task(net::perform(*client, std::move(request)));
    return seen;
  }

  static net::Request get(std::string url) {
    net::Request request;
    request.url = std::move(url);
    return request;
  }
  // Credentials travel in two ways: two headers that `names_credential` recognises, and one in
  // `credentials` whose name alone would not give it away. X-Plain is the control that must
  // survive every hop.
  static net::Request with_credentials(std::string url) {
    net::Request request = get(std::move(url));
    request.headers = {"Authorization: Bearer secret-token", "Cookie: session=abc",
                       "X-Plain: kept"};
    request.credentials = {"X-Session-Key: key-1"};
    return request;
  }
  static net::Request post(std::string url) {
    net::Request request = get(std::move(url));
    request.method = net::Method::kPost;
    request.headers = {"Content-Type: application/x-www-form-urlencoded", "Expect:"};
    request.body = "grant=refresh";
    return request;
  }

  HttpsFake a{{"a.example"}};
  HttpsFake b{{"b.example"}};
  HttpsFake plain_a{{"pa.example"}, false};
  HttpsFake plain_b{{"pb.example"}, false};
  // Holds pointers to the fakes, so it is declared after them and destroyed before them.
  test_support::TestEndpoints endpoints{
      {{"a.example", &a}, {"b.example", &b}, {"pa.example", &plain_a}, {"pb.example", &plain_b}}};
};

TEST_F(Hops, CredentialsNeverReachAnotherOrigin) {
  struct Case {
    const char* name;
    std::vector<std::pair<HttpsFake*, FakeRoute>> hops;  // each fake's /start
    HttpsFake* final_host;
    bool credentials_arrive;
  };
  // The last case leaves a.example for b.example and comes back. The final URL is on the first
  // origin again, yet the credentials must stay dropped: a check of the final URL against the
  // first one alone would wrongly restore them.
  Case cases[] = {
      {"to another host", {{&a, redirect("https://b.example/end")}}, &b, false},
      {"within the origin", {{&a, redirect("https://a.example/end")}}, &a, true},
      {"back after leaving",
       {{&a, redirect("https://b.example/start")}, {&b, redirect("https://a.example/end")}},
       &a,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the /start routes of the case before, since a.example's /start points somewhere
    // else in each case.
    for (auto& [fake, route] : c.hops) fake->route("", "/start", route);
    a.clear_log();
    b.clear_log();
    auto seen = send(with_credentials("https://a.example/start"));
    ASSERT_TRUE(seen.outcome) << seen.outcome.error().text;
    EXPECT_EQ(seen.body, "arrived");

    // Shows that the credentials were really sent at the start; otherwise their absence at the end
    // would prove nothing. Where the chain ends on a.example, its log holds both /start and /end,
    // so the front entry is the first hop and the back entry the last.
    const LoggedRequest first = a.requests().front();
    EXPECT_EQ(first.authorization, "Bearer secret-token");
    EXPECT_EQ(first.cookie, "session=abc");
    EXPECT_EQ(header_of(first, "X-Session-Key"), "key-1");

    const LoggedRequest last = c.final_host->requests().back();
    EXPECT_EQ(last.path, "/end");
    EXPECT_EQ(header_of(last, "X-Plain"), "kept");
    if (c.credentials_arrive) {
      EXPECT_EQ(last.authorization, "Bearer secret-token");
      EXPECT_EQ(last.cookie, "session=abc");
      EXPECT_EQ(header_of(last, "X-Session-Key"), "key-1");
    } else {
      EXPECT_EQ(last.authorization, "");
      EXPECT_EQ(last.cookie, "");
      EXPECT_EQ(header_of(last, "X-Session-Key"), "");
    }
  }
}

// Ended requests' handles serve later ones: nothing of a request (its
// method, body, headers or credentials) may reach the next one.
TEST_F(Hops, ARequestLeavesNothingToTheNextOne) {
  a.route("", "/start", serving("first"));
  net::Request first = with_credentials("https://a.example/start");
  first.method = net::Method::kPost;
  first.body = "grant=refresh";
  // From the second round on, the POST also follows a plain GET, so handles are reused in both
  // directions.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    a.clear_log();
    ASSERT_TRUE(send(first).outcome);
    auto seen = send(get("https://a.example/end"));
    ASSERT_TRUE(seen.outcome) << seen.outcome.error().text;
    EXPECT_EQ(seen.body, "arrived");
    // The log was cleared at the start of the round, so it holds one POST and one GET. The check
    // stops the test before `front()` and `back()` could name the same entry.
    ASSERT_EQ(a.requests().size(), 2u);
    EXPECT_EQ(a.requests().front().method, "POST");
    EXPECT_EQ(a.requests().front().authorization, "Bearer secret-token");
    const LoggedRequest next = a.requests().back();
    EXPECT_EQ(next.method, "GET");
    EXPECT_EQ(next.body, "");
    EXPECT_EQ(next.authorization, "");
    EXPECT_EQ(next.cookie, "");
    EXPECT_EQ(header_of(next, "X-Session-Key"), "");
    EXPECT_EQ(header_of(next, "X-Plain"), "");
  }
}

TEST_F(Hops, PlainHttpHopsAreRefusedBeforeTheyAreAsked) {
  struct Case {
    const char* name;
    std::function<net::Request()> request;
    HttpsFake* start;
    std::string next;
    std::optional<std::string_view> refusal;  // none: followed
  };
  // The second case starts on plain http, so the downgrade rule does not apply and the credentials
  // rule is what refuses it. The last case shows that this rule looks at the scheme of the next
  // URL: going from http up to https is followed, even with credentials on the request.
  Case cases[] = {
      {"https down to http", [] { return get("https://a.example/start"); }, &a,
       "http://pb.example/end", net::kDowngradeRefused},
      {"credentials over plain http", [] { return with_credentials("http://pa.example/start"); },
       &plain_a, "http://pb.example/end", net::kCredentialsNeedHttps},
      {"plain http without credentials", [] { return get("http://pa.example/start"); }, &plain_a,
       "http://pb.example/end", std::nullopt},
      {"credentials from plain http up to https",
       [] { return with_credentials("http://pa.example/start"); }, &plain_a,
       "https://b.example/end", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start->route("", "/start", redirect(c.next));
    plain_b.clear_log();
    b.clear_log();
    auto seen = send(c.request());
    // Each case points at only one of these two hosts, so the sum is 0 for a refused hop and 1 for
    // a followed one, whichever host was meant.
    const std::size_t asked = plain_b.count("", "/end") + b.count("", "/end");
    if (c.refusal) {
      ASSERT_FALSE(seen.outcome);
      // A refusal fails the whole request as `kNoResponse`, although the first server did answer
      // with a redirect.
      EXPECT_EQ(seen.outcome.error().kind, net::Failure::kNoResponse);
      EXPECT_EQ(seen.outcome.error().text, *c.refusal);
      EXPECT_EQ(asked, 0u) << "the refused target is never contacted";
    } else {
      ASSERT_TRUE(seen.outcome) << seen.outcome.error().text;
      EXPECT_EQ(seen.body, "arrived");
      EXPECT_EQ(asked, 1u);
    }
  }
}

TEST_F(Hops, PostIsSentAgainOnlyBy307Or308WithinItsOrigin) {
  struct Case {
    int status;
    std::string next;
    bool followed;
  };
  // Each unfollowed row breaks one condition: 307 and 308 to b.example keep the method but leave
  // the origin, while 302 and 303 stay on a.example but do not promise the same method and body.
  Case cases[] = {
      {307, "https://a.example/end", true},  {308, "https://a.example/end", true},
      {307, "https://b.example/end", false}, {308, "https://b.example/end", false},
      {302, "https://a.example/end", false}, {303, "https://a.example/end", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.next);
    a.route("", "/form", redirect(c.next, c.status));
    a.clear_log();
    b.clear_log();
    auto seen = send(post("https://a.example/form"));
    // Holds for unfollowed rows too: a POST that is not sent again is no error, and the caller
    // gets the redirect response itself.
    ASSERT_TRUE(seen.outcome) << seen.outcome.error().text;
    if (c.followed) {
      EXPECT_EQ(seen.outcome->status, 200);
      EXPECT_EQ(seen.body, "arrived");
      const auto log = a.requests();
      // Entry 0 is the POST to /form and entry 1 the one to /end; the size must be certain before
      // `log[1]` is read.
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].method, "POST");
      EXPECT_EQ(log[1].body, "grant=refresh") << "the same body goes to the new address";
    } else {
      EXPECT_EQ(seen.outcome->status, c.status) << "the redirect answer is the final one";
      EXPECT_EQ(a.count("", "/end") + b.count("", "/end"), 0u);
    }
  }
}

// Both hosts on one server that keeps its connections: the redirect to the
// other host goes out over the connection already open to it, and carries
// none of the credentials that went to the first.
TEST(HopsOnKeptConnections, ACredentialNeverRidesAReusedConnectionToAnotherHost) {
  HttpsFake server{{"a.example", "c.example"}, true, /*keeps_connections=*/true};
  test_support::TestEndpoints endpoints{server};
  server.route("", "/end", serving("arrived"));
  server.route("a.example", "/start", redirect("https://c.example/end"));
  auto client = net::state_client(HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
  ASSERT_TRUE(client);
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame, so
  // `client`, `fetch` and `run` must all outlive the run. They do, as locals of the test that
  // `run_task` returns to.
  auto fetch = [&client](net::Request request) -> boost::asio::awaitable<net::Outcome> {
    request.on_body = [](std::string_view) -> Result<net::Flow> { return net::Flow::kTaken; };
    co_return co_await net::perform(*client, std::move(request));
  };
  auto run = [&]() -> boost::asio::awaitable<std::vector<bool>> {
    std::vector<bool> ok;
    // Opens one connection to each host without credentials, so that both hops of the later
    // redirects find a connection waiting.
    for (const char* url : {"https://c.example/end", "https://a.example/end"}) {
      net::Request warm;
      warm.url = url;
      ok.push_back((co_await fetch(std::move(warm))).has_value());
    }
    // The second round repeats the redirect after credentials have already passed over a.example's
    // connection, and must open no new one.
    for (int round = 0; round < 2; ++round) {
      net::Request request;
      request.url = "https://a.example/start";
      request.headers = {"Authorization: Bearer secret-token", "Cookie: session=abc"};
      request.credentials = {"X-Session-Key: key-1"};
      ok.push_back((co_await fetch(std::move(request))).has_value());
    }
    co_return ok;
  };
  // The counter covers the whole process, including tests that ran earlier, so only the difference
  // counts.
  const std::uint64_t before = net::detail::Engine::connections_opened();
  // Four results: two warming requests and two redirected ones.
  EXPECT_EQ(test_support::run_task(run()), std::vector<bool>(4, true));
  EXPECT_EQ(net::detail::Engine::connections_opened() - before, 2u)
      << "one connection to each host, kept for every later request";

  const auto log = server.requests();
  // Two warming requests, then two rounds of /start and /end: 2 + 2 * 2 = 6.
  ASSERT_EQ(log.size(), 6u);
  for (const auto& request : log) {
    SCOPED_TRACE(request.host + request.path);
    // Only the two /start requests were given credentials, so the path tells what to expect:
    // a.example's own warming request to /end must carry none either.
    const bool credentialed = request.path == "/start";
    EXPECT_EQ(request.host == "a.example" || !credentialed, true);
    EXPECT_EQ(request.authorization, credentialed ? "Bearer secret-token" : "");
    EXPECT_EQ(request.cookie, credentialed ? "session=abc" : "");
    EXPECT_EQ(header_of(request, "X-Session-Key"), credentialed ? "key-1" : "");
  }
}

TEST(HopRule, OriginsCompareSchemeHostAndEffectivePort) {
  // Both sides become https, a.example and 443: case is folded, the default port is filled in and
  // the path plays no part.
  EXPECT_EQ(net::origin_of("https://A.Example/x"), net::origin_of("https://a.example:443/y"));
  EXPECT_NE(net::origin_of("https://a.example/x"), net::origin_of("https://a.example:8443/x"));
  EXPECT_NE(net::origin_of("https://a.example/x"), net::origin_of("http://a.example/x"));
  // The text names no scheme, and the parser is not told to guess one.
  EXPECT_EQ(net::origin_of("not a url"), std::nullopt);
  EXPECT_TRUE(net::names_credential("authorization: Basic x"));
  // Blanks before the colon are trimmed, so this spelling cannot hide a cookie.
  EXPECT_TRUE(net::names_credential("Cookie : a=b"));
  // The whole name must match; containing "authorization" is not enough.
  EXPECT_FALSE(net::names_credential("X-Authorization-Hint: no"));
}

}  // namespace

}  // namespace net
