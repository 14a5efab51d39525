#include "core/multiplayer/p2p_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace multiplayer::p2p {
namespace {

using platform::InterfaceAddress;

IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

InterfaceAddress listed(std::string name, const char* text) {
  InterfaceAddress entry;
  entry.name = std::move(name);
  const IpAddress address = ip(text);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
  } else {
    entry.family = InterfaceAddress::Family::kIpv6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
  }
  return entry;
}

TEST(P2pProbe, PublicAddressesAreThoseOutsideTheReservedRanges) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.1.2.3", false},         {"10.0.0.1", false},        {"127.0.0.1", false},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},
      {"100.63.255.255", true},   {"169.254.1.1", false},     {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},       {"192.0.0.1", false},
      {"192.0.2.1", false},       {"192.0.1.1", true},        {"192.168.1.1", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.1", true},
      {"198.51.100.7", false},    {"203.0.113.9", false},     {"224.0.0.1", false},
      {"255.255.255.255", false}, {"8.8.8.8", true},          {"::1", false},
      {"fe80::1", false},         {"fd00::1", false},         {"2001:0:4136:e378::1", false},
      {"2001:1ff::1", false},     {"2001:200::1", true},      {"2001:db8::1", false},
      {"2a00::1", true},          {"3fff::1", true},          {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(public_ip(ip(text)), expected) << text;
}

TEST(P2pProbe, VirtualLoopbackLinkLocalAndRepeatedAddressesAreLeftOut) {
  const std::vector<InterfaceAddress> interfaces = {
      listed("lo", "127.0.0.1"),
      listed("lo", "::1"),
      listed("utun3", "10.8.0.2"),
      listed("Tailscale0", "100.100.1.1"),
      listed("vEthernet (WSL)", "172.20.0.1"),
      listed("eth0", "192.168.1.20"),
      listed("eth0", "169.254.3.3"),
      listed("eth0", "0.0.0.0"),
      listed("eth0", "fe80::1"),
      listed("eth0", "2a00::5"),
      listed("eth1", "192.168.1.20"),
      listed("eth1", "100.64.0.9"),
      listed("eth1", "2001:db8::1"),
  };
  const std::vector<IpAddress> expected = {ip("192.168.1.20"), ip("2a00::5"), ip("100.64.0.9")};
  EXPECT_EQ(usable_addresses(interfaces), expected);

  std::vector<InterfaceAddress> many;
  for (int i = 1; i <= 20; ++i)
    many.push_back(listed("en" + std::to_string(i), ("10.0.0." + std::to_string(i)).c_str()));
  EXPECT_EQ(usable_addresses(many).size(), 16u);
}

TEST(P2pProbe, TheNoteFollowsTheFirstRowThatApplies) {
  const Gateway gateway{"http://192.168.1.1:5000/ctl",
                        "urn:schemas-upnp-org:service:WANIPConnection:2", "192.168.1.20",
                        "http://192.168.1.1:5000/rootDesc.xml"};
  const std::vector<IpAddress> lan = {ip("192.168.1.20")};
  const std::vector<IpAddress> lan_and_v6 = {ip("192.168.1.20"), ip("2a00::5")};
  struct Case {
    std::vector<IpAddress> addresses;
    Discovery discovery;
    bool external_public;
    std::string_view note;
  };
  const std::vector<Case> cases = {
      {lan, {gateway, ip("8.8.4.4")}, true, kNotePublicGateway},
      {lan_and_v6, {gateway, ip("100.64.1.1")}, false, kNotePublicIpv6},
      {lan, {gateway, ip("100.64.1.1")}, false, kNoteInnerGateway},
      {lan, {gateway, std::nullopt}, false, kNoteNoEntrance},
      {{}, {}, false, kNoteNoEntrance},
  };
  for (const Case& c : cases) {
    const json::value record = probe_record(c.addresses, c.discovery);
    EXPECT_EQ(json::text_member(record, "note"), c.note);
    EXPECT_EQ(json::bool_member(record, "external_ip_public"), c.external_public);
    EXPECT_EQ(json::bool_member(record, "upnp_available"), c.discovery.gateway.has_value());
  }
  const json::value cgn = probe_record(lan_and_v6, {gateway, ip("100.64.1.1")});
  EXPECT_EQ(json::compact_ordered(cgn),
            R"({"local_addresses":["192.168.1.20"],"public_ipv6":["2a00::5"],)"
            R"("upnp_available":true,"external_ip":"100.64.1.1","external_ip_public":false,)"
            R"("note":")" +
                std::string(kNotePublicIpv6) + R"("})");
}

}  // namespace
}  // namespace multiplayer::p2p
