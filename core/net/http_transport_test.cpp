/*
 * Exercises the choice of clients and how they connect, at two levels: the physical interface is
 * picked from made-up address lists, while proxies, redirects and binding are tried with real
 * requests to a local fake HTTPS server. The network tests register routes on the fake, build the
 * endpoints object from it, and run `net::perform` to its end. Where a body matters, `on_body`
 * gathers the pieces in a local string that outlives the request. Counts and logs kept by the fake
 * then show whether a refused target was contacted at all.
 */
#include "core/net/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/net/http_request.h"
#include "core/net/service_addresses.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"

namespace net {

using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::TestEndpoints;

namespace {

// The defaults describe a usable interface, running and not point to point, so a case spells out
// only the property that should disqualify it.
InterfaceAddress v4(std::string name, std::array<std::uint8_t, 4> address, bool running = true,
                    bool point_to_point = false) {
  return {std::move(name), address, running, point_to_point};
}

}  // namespace

// The entries differ in why they are unfit: some by name, some by address range, others by a flag
// or a missing IPv4 address. `Docker0` carries a capital letter, so a match on the lower-case name
// alone would let it through.
TEST(PhysicalBinding, SkipsLoopbackVirtualLinkLocalAndIdleInterfaces) {
  std::vector<InterfaceAddress> skipped = {
      v4("lo0", {127, 0, 0, 1}),
      v4("utun3", {10, 8, 0, 2}),
      v4("bridge100", {192, 168, 64, 1}),
      v4("en3", {169, 254, 10, 20}),
      v4("en4", {192, 168, 1, 9}, /*running=*/false),
      v4("ppp0", {10, 64, 0, 1}, true, /*point_to_point=*/true),
      v4("Docker0", {172, 17, 0, 1}),
      {"en6", std::nullopt, true, false},  // IPv6 only
  };
  EXPECT_EQ(net::choose_physical_binding(skipped), std::nullopt);

  skipped.push_back(v4("en5", {192, 168, 1, 5}));
  skipped.push_back(v4("en0", {192, 168, 1, 7}));
  EXPECT_EQ(net::choose_physical_binding(skipped),
            (std::pair<std::string, std::string>{"en0", "192.168.1.7"}))
      << "en0 is preferred over an interface enumerated before it";

  // With no preferred name in the list, enumeration order decides: `en5` comes before `en7`.
  std::vector<InterfaceAddress> plain = {v4("en5", {10, 0, 0, 5}), v4("en7", {10, 0, 0, 7})};
  EXPECT_EQ(net::choose_physical_binding(plain)->first, "en5");

  // `Wi-Fi` wins from second place, and its capitals must not cost it the preference.
  std::vector<InterfaceAddress> upper = {v4("en5", {10, 0, 0, 5}), v4("Wi-Fi", {10, 0, 0, 9})};
  EXPECT_EQ(net::choose_physical_binding(upper)->first, "Wi-Fi");
}

// The system names a proxy that does not answer: requests through it fail,
// and the first alternate route is the one that reaches the server anyway.
TEST(AlternateClients, TheFirstGoesPastABrokenSystemProxy) {
  HttpsFake fake{{std::string(net::kGameLibraryHost)}};
  TestEndpoints endpoints{fake};
  FakeRoute served;
  served.body = "arrived";
  fake.route("", "/file", served);

  // This socket only serves to find a port on which nothing listens. It is bound, asked for its
  // port and closed without ever listening, so a connection to that port is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // `sin_port` is still zero from the initialisation, which lets the kernel pick a free port;
  // `getsockname` then reads the choice back into `address`.
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(closed);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Holds the proxy variables for the length of the test. An ASSERT that fails returns early, and
  // the destructor still removes them, so later tests in the process do not inherit the dead
  // proxy.
  struct Proxy {
    explicit Proxy(const std::string& url) {
      for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, url.c_str(), 1);
      // An exemption inherited from the environment could send the request past the proxy, and the
      // expected failure would not happen.
      for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    }
    ~Proxy() {
      for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
    }
  } system_proxy(proxy);

  // Folds the outcome into one string: the body on success, or a marker that differs from the
  // served body.
  auto fetch = [&](const net::Client& client) {
    net::Request request;
    request.url = "https://" + std::string(net::kGameLibraryHost) + "/file";
    std::string body;
    request.on_body = [&](std::string_view piece) -> Result<net::Flow> {
      body.append(piece);
      return net::Flow::kTaken;
    };
    auto outcome = test_support::run_task(net::perform(client, std::move(request)));
    return outcome ? body : std::string("<failed>");
  };
  auto through_proxy = net::compatible_client();
  ASSERT_TRUE(through_proxy);
  // This failure is the control: without it, the success of the direct route below would not prove
  // that a proxy was bypassed.
  EXPECT_EQ(fetch(*through_proxy), "<failed>");
  auto clients = net::alternate_clients();
  ASSERT_FALSE(clients.empty());
  EXPECT_EQ(clients.front().first, net::kDirectLabel);
  EXPECT_EQ(fetch(clients.front().second), "arrived");
}

// `fake` is declared before `endpoints` because the latter is built from it; members are also
// destroyed in reverse order, so `endpoints` goes first.
class RedirectRule : public ::testing::Test {
 protected:
  static constexpr std::string_view kHost = net::kGameLibraryHost;
  HttpsFake fake{{std::string(kHost)}};
  TestEndpoints endpoints{fake};

  // Three targets give /hop0 to /hop1 to /hop2 to /end, which is three redirects. A second call in
  // one test registers the same paths again and counts on the newer routes taking effect.
  void chain(std::vector<std::string> targets) {
    // targets[i] is where hop i sends the request; the last target is served.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      FakeRoute hop;
      hop.redirect_to = targets[i];
      fake.route("", "/hop" + std::to_string(i), hop);
    }
    FakeRoute end;
    end.body = "arrived";
    fake.route("", "/end", end);
  }

  net::Outcome get(const std::string& path) {
    auto client = net::compatible_client();
    EXPECT_TRUE(client);
    std::string body;
    net::Request request;
    request.url = "https://" + std::string(kHost) + path;
    request.on_body = [&](std::string_view piece) -> Result<net::Flow> {
      body.append(piece);
      return net::Flow::kTaken;
    };
    auto outcome = test_support::run_task(net::perform(*client, std::move(request)));
    // The body is checked only on success; a failure goes back to the caller, which knows which
    // error it expects.
    if (outcome) {
      EXPECT_EQ(body, "arrived");
    }
    return outcome;
  }
  static std::string url(std::string_view path) {
    return "https://" + std::string(kHost) + std::string(path);
  }
};

TEST_F(RedirectRule, FollowsThreeRedirectsAndRefusesTheFourth) {
  chain({url("/hop1"), url("/hop2"), url("/end")});
  auto three = get("/hop0");
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(three->url, url("/end"));

  // /hop2 now leads to /hop3 instead of /end, so reaching /end would take a fourth redirect.
  chain({url("/hop1"), url("/hop2"), url("/hop3"), url("/end")});
  auto four = get("/hop0");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().text, net::kTooManyRedirects);
  // The single request comes from the first chain, as the fake's count runs on across both.
  EXPECT_EQ(fake.count("", "/end"), 1u) << "the fourth target is never asked";
}

TEST_F(RedirectRule, AClientThatFollowsNoneGetsTheRedirectAsItsAnswer) {
  chain({url("/end")});
  // Only the redirect rule is changed; the other settings keep their defaults, so the 302 has to
  // come back because of `kNever`.
  net::ClientConfig config;
  config.redirects = net::Redirects::kNever;
  auto client = net::Builder(config).build();
  ASSERT_TRUE(client);
  net::Request request;
  request.url = url("/hop0");
  auto outcome = test_support::run_task(net::perform(*client, std::move(request)));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->status, 302);
  EXPECT_EQ(outcome->url, url("/hop0"));
  EXPECT_EQ(fake.count("", "/end"), 0u);
}

TEST_F(RedirectRule, PlainHttpTargetIsRefusedWhateverTheCount) {
  // With 1 hop the first redirect is already plain http. With 4, three https redirects use up the
  // allowance and the fourth breaks both rules; the https error must win, which fixes the order of
  // the two tests.
  for (std::size_t hops : {1u, 4u}) {
    std::vector<std::string> targets;
    for (std::size_t i = 1; i < hops; ++i) targets.push_back(url("/hop" + std::to_string(i)));
    targets.push_back("http://" + std::string(kHost) + "/end");
    chain(targets);
    auto outcome = get("/hop0");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, net::kRedirectNotHttps) << hops << " hops";
    EXPECT_EQ(outcome.error().kind, net::Failure::kNoResponse);
  }
  EXPECT_EQ(fake.count("", "/end"), 0u);
}

// Real requests over the loopback interface: the binding forms must be ones
// this machine's libcurl understands, or every request of the client fails.
TEST(InterfaceBinding, RequestsLeaveThroughTheBoundInterfaceAndAddress) {
  HttpsFake fake{{"bound.example"}};
  FakeRoute served;
  served.body = "through the interface";
  fake.route("", "/x", served);
  TestEndpoints endpoints{fake};

  struct Case {
    const char* name;
    std::string interface_name;
    std::string address;
    std::optional<std::string> seen_from;  // none: the request must fail
  } cases[] = {
      {"physical client on lo", "lo", "127.0.0.1", "127.0.0.1"},
      {"physical client from another loopback address", "lo", "127.0.0.2", "127.0.0.2"},
      {"interface alone", "lo", "", "127.0.0.1"},
      {"address alone", "", "127.0.0.3", "127.0.0.3"},
      {"an interface that does not exist", "kestrove-none0", "127.0.0.1", std::nullopt},
      {"an interface alone that does not exist", "kestrove-none0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `physical_client` takes both halves of the binding, so cases with an empty half go through
    // the builder, also without proxies.
    auto client = c.interface_name.empty() || c.address.empty()
                      ? net::builder().without_proxy().bind(c.address, c.interface_name).build()
                      : net::physical_client({c.interface_name, c.address});
    ASSERT_TRUE(client);
    // Empties the log of the previous case, so the request count below covers this one alone.
    fake.clear_log();
    std::string body;
    net::Request request;
    request.url = "https://bound.example/x";
    request.on_body = [&](std::string_view piece) -> Result<net::Flow> {
      body.append(piece);
      return net::Flow::kTaken;
    };
    auto outcome = test_support::run_task(net::perform(*client, std::move(request)));
    if (!c.seen_from) {
      EXPECT_FALSE(outcome);
      // A failed binding must not fall back to an unbound connection, which would show up here as
      // a logged request.
      EXPECT_TRUE(fake.requests().empty());
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(body, "through the interface");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().front().remote_address, *c.seen_from);
  }
}

}  // namespace net
