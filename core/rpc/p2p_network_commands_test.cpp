// The P2P network probe through the built core's line protocol, the core
// running on a LAN behind a real UPnP gateway in network namespaces.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/multiplayer/p2p_probe.h"
#include "tests/support/core_session.h"
#include "tests/support/upnp_lab.h"

namespace rpc {

namespace {

using test_support::result_of;

json::value probe_in(const std::string& namespace_name) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start_wrapped("/usr/sbin/ip", {"netns", "exec", namespace_name});
  return session.ask("p2p_network", json::object(), std::chrono::seconds(20));
}

TEST(P2pNetworkCommand, AGatewayWithAPublicOutsideAddressIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("11.0.0.1");
  ASSERT_TRUE(lab.ready());
  EXPECT_EQ(probe_in(lab.lan()),
            result_of(json::object{{"local_addresses", json::array{"192.168.77.2"}},
                                   {"public_ipv6", json::array()},
                                   {"upnp_available", true},
                                   {"external_ip", "11.0.0.1"},
                                   {"external_ip_public", true},
                                   {"note", multiplayer::p2p::kNotePublicGateway}}));
}

TEST(P2pNetworkCommand, AGatewayBehindCarrierNatReportsNoExternalAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("100.64.0.1");
  ASSERT_TRUE(lab.ready());
  const json::value answer = probe_in(lab.lan());
  const json::value* result = json::member(answer, "result");
  ASSERT_TRUE(result) << json::compact(answer);
  EXPECT_EQ(json::bool_member(*result, "upnp_available"), true);
  EXPECT_EQ(json::bool_member(*result, "external_ip_public"), false);
  EXPECT_NE(json::text_member(*result, "note"), multiplayer::p2p::kNotePublicGateway);
}

TEST(P2pNetworkCommand, WithoutAnyNetworkBothListsAreEmptyAndNoGatewayIsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start_wrapped("/usr/bin/unshare", {"--net"});
  EXPECT_EQ(session.ask("p2p_network", json::object(), std::chrono::seconds(20)),
            result_of(json::object{{"local_addresses", json::array()},
                                   {"public_ipv6", json::array()},
                                   {"upnp_available", false},
                                   {"external_ip", nullptr},
                                   {"external_ip_public", false},
                                   {"note", multiplayer::p2p::kNoteNoEntrance}}));
}

}  // namespace

}  // namespace rpc
