/*
 * Runs the online check against a fake HTTPS server that plays both probe hosts. Routes set the
 * status or let a HEAD request hang, and TestEndpoints directs the hosts to the fake or has chosen
 * ones refused.
 */
#include "core/net/connectivity.h"

#include <gtest/gtest.h>

#include "core/net/service_addresses.h"
#include "core/net/transfer_timing.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"

namespace net {

using namespace std::chrono_literals;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::TestEndpoints;

namespace {

constexpr std::string_view kChina = "www.baidu.com";
constexpr std::string_view kWorld = "www.google.com";

// Builds a new client for each call and runs the coroutine to its end, so the tests can read the
// answer as a plain bool.
bool online() {
  HttpClientSettings settings{"Vantlock/0.6.22", 10, 120, 4};
  return test_support::run_task(net::is_online(*net::state_client(settings)));
}

FakeRoute answering(int status) {
  FakeRoute route;
  route.status = status;
  return route;
}

}  // namespace

TEST(Connectivity, OneReachableProbeIsEnough) {
  HttpsFake fake{{std::string(kChina), std::string(kWorld)}};
  FakeRoute hanging;
  // Paired with a 200, this shows that the good answer decides without waiting for the other
  // probe.
  hanging.stall_head = true;
  struct Case {
    const char* name;
    FakeRoute china, world;
    bool online;
  } cases[] = {
      {"200 and a hang", answering(200), hanging, true},
      {"a redirect that is not followed", answering(404), answering(302), true},
      {"both 404", answering(404), answering(404), false},
      {"both 503", answering(503), answering(503), false},
  };
  TestEndpoints endpoints{fake};
  for (const auto& c : cases) {
    // Both routes are set again in each round, so no case inherits an answer from the one before.
    fake.route(std::string(kChina), "/", c.china);
    fake.route(std::string(kWorld), "/", c.world);
    EXPECT_EQ(online(), c.online) << c.name;
  }
}

TEST(Connectivity, UnreachableAndHangingTargetsMeanOffline) {
  HttpsFake fake{{std::string(kChina), std::string(kWorld)}};
  fake.route(std::string(kWorld), "/", answering(200));
  {
    TestEndpoints endpoints{fake, {std::string(kChina)}};
    EXPECT_TRUE(online()) << "a refused target does not hide the other";
  }
  TestEndpoints endpoints{fake, {std::string(kChina), std::string(kWorld)}};
  EXPECT_FALSE(online());

  net::Timing limits;
  // The limit of 300 ms lies below the stall of 1000 ms set below, so the time limit ends both
  // probes before the fake answers.
  limits.reachability = 300ms;
  net::ScopedTiming shorter(limits);
  FakeRoute hanging;
  hanging.stall_head = true;
  hanging.stall_time = 1000ms;
  fake.route(std::string(kChina), "/", hanging);
  fake.route(std::string(kWorld), "/", hanging);
  TestEndpoints both_hang{fake};
  EXPECT_FALSE(online());
}

}  // namespace net
