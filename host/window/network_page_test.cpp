// The 网络 page in a real window over the test-build core: the relay's health
// answered by a loopback fake under the built-in relay's name, the direct
// entrances probed on this machine, each shown as text with the core's notes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/multiplayer/network_check.h"
#include "core/multiplayer/p2p_probe.h"
#include "host/window/page_service.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/net_namespace.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upnp_lab.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;

constexpr std::string_view kRelayHost = "relay.vantlock.app";
constexpr std::string_view kHealthPath = "/realy/health";

std::vector<std::string> hosts_with_relay() {
  std::vector<std::string> hosts = test_support::service_hosts();
  hosts.emplace_back(kRelayHost);
  return hosts;
}

int run_host(const fs::path& data, const std::function<void(platform::web::Window&)>& drive) {
  return test_support::run_window_over_core(data, KESTROVE_CORE_EXE, drive);
}

// Presses 检测网络 and waits until both results have come.
void check(platform::web::Window& window) {
  ASSERT_TRUE(click_on(window, "#page form [type='submit']"));
  ASSERT_TRUE(page_wait(window,
                        "!document.querySelector('#page form [type=submit]').disabled && "
                        "document.querySelector('#network-relay [data-field=relay]') && "
                        "document.querySelector('#network-direct [data-field=upnp_available]')",
                        60s))
      << page_text(window, "#network-results");
}

// Each of these runs in the desktop host and in the legacy window.
class NetworkPage : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  }
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, drive);
  }
  void relay_answers(int status, std::string body) {
    fake.route(std::string(kRelayHost), std::string(kHealthPath),
               {.status = status, .body = std::move(body), .content_type = "application/json"});
  }
  test_support::TempDir home;
  fs::path data = home / "data";
  test_support::HttpsFake fake{hosts_with_relay()};
  test_support::TestEndpoints endpoints{fake};
};

TEST_P(NetworkPage, ShowsTheRelaysHealthTheDirectEntrancesAndTheNotes) {
  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='network']"));
    EXPECT_EQ(page_text(window, "[data-page='network']"), "网络");

    // A relay that is not deployed: its sentence, unchanged.
    relay_answers(503, R"({"service":"vantlock-relay","protocol":1})");
    check(window);
    EXPECT_EQ(page_text(window, "#network-relay [data-field=relay]"),
              multiplayer::relay_status_sentence(503));

    // A healthy relay: ready with its latency, and the check's note.
    relay_answers(200, R"({"service":"vantlock-relay","protocol":1})");
    check(window);
    const std::string relay = page_text(window, "#network-relay [data-field=relay]");
    EXPECT_TRUE(std::regex_match(relay, std::regex("可用，延迟 [0-9]+ ms"))) << relay;
    EXPECT_EQ(page_text(window, "#network-relay [data-field=note]"), multiplayer::kCheckNote);
    EXPECT_FALSE(page_text(window, "#network-relay [data-field=local_address]").empty());
    // The direct entrances with the probe's own note.
    for (const char* field :
         {"local_addresses", "public_ipv6", "upnp_available", "external_ip", "note"})
      EXPECT_FALSE(
          page_text(window, std::string("#network-direct [data-field=") + field + "]").empty())
          << field;
    // Kept beside the other pages' captures.
    const fs::path captures = fs::current_path() / "page-captures";
    fs::create_directories(captures);
    EXPECT_TRUE(test_support::save_capture(window, captures / "network-results.png"));
    const std::size_t health_checks = fake.count(kRelayHost, kHealthPath);
    EXPECT_EQ(health_checks, 2u);

    // 只检测点对点 leaves the relay alone.
    ASSERT_TRUE(click_on(window, "#page input[name=skip_relay]"));
    check(window);
    EXPECT_EQ(page_text(window, "#network-relay [data-field=relay]"), "未检测");
    EXPECT_EQ(page_text(window, "#network-relay [data-field=note]"),
              multiplayer::kRelaySkippedNote);
    EXPECT_EQ(fake.count(kRelayHost, kHealthPath), health_checks);

    // Nothing shown is a member's name or raw JSON.
    const std::string shown = page_text(window, "#network-results");
    for (const char* raw :
         {"relay_ready", "local_address", "upnp_available", "null", "true", "false", "[\"", "{"})
      EXPECT_EQ(shown.find(raw), std::string::npos) << raw << " in " << shown;
    // The host ends with the driver.
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, NetworkPage, test_support::kBothShells, test_support::shell_name);

// The whole launcher on a LAN behind a real UPnP gateway whose outside
// address is public: the host, its core and the relay's fake all live in
// the LAN's namespace.
TEST(NetworkPageBehindAGateway, ShowsTheGatewayItsPublicAddressAndTheRelaysHealth) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("11.0.0.1");
  ASSERT_TRUE(lab.ready()) << lab.gateway_log();
  // This thread and all it starts from here on: the host's threads, the
  // core, the web process and the fake.
  test_support::InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  test_support::TempDir home;
  const fs::path data = home / "data";
  fs::create_directories(data);
  test_support::HttpsFake fake{hosts_with_relay()};
  fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  fake.route(
      std::string(kRelayHost), std::string(kHealthPath),
      {.body = R"({"service":"vantlock-relay","protocol":1})", .content_type = "application/json"});
  test_support::TestEndpoints endpoints{fake};

  int status = run_host(data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(click_on(window, "[data-page='network']"));
    check(window);
    EXPECT_EQ(page_text(window, "#network-relay [data-field=local_address]"), "192.168.77.2");
    const std::string relay = page_text(window, "#network-relay [data-field=relay]");
    EXPECT_TRUE(std::regex_match(relay, std::regex("可用，延迟 [0-9]+ ms"))) << relay;
    EXPECT_EQ(page_text(window, "#network-relay [data-field=note]"), multiplayer::kCheckNote);
    EXPECT_EQ(page_text(window, "#network-direct [data-field=local_addresses]"), "192.168.77.2");
    EXPECT_EQ(page_text(window, "#network-direct [data-field=upnp_available]"), "已发现");
    EXPECT_EQ(page_text(window, "#network-direct [data-field=external_ip]"), "11.0.0.1 （公网）");
    EXPECT_EQ(page_text(window, "#network-direct [data-field=note]"),
              multiplayer::p2p::kNotePublicGateway);
    // The host ends with the driver.
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

}  // namespace window
