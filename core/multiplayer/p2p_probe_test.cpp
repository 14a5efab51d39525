/*
 * Tests the probe on two levels. Address ranges, filtering and the choice of note are checked as
 * pure functions on literal tables. The searches run for real inside network namespaces, which
 * need root, so those tests skip themselves without it. There a watching socket records where
 * searches come from, timing tells a search from a cached answer, and a scripted gateway floods
 * its answers while memory, time and pool threads are measured. The discovery cache is shared by
 * the whole process, so what one discovery leaves behind can answer the next unless it is
 * forgotten or has gone stale.
 */
#include "core/multiplayer/p2p_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/base/runtime.h"
#include "core/multiplayer/upnp_client.h"
#include "tests/support/echo_game.h"
#include "tests/support/net_namespace.h"
#include "tests/support/upnp_lab.h"

namespace multiplayer::p2p {
namespace {

using platform::InterfaceAddress;
using namespace std::chrono_literals;

// Malformed text throws, so a typing error in a table fails the test instead of becoming some
// other address.
IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Builds an entry as the platform layer would list it. For IPv4 only the first four bytes are
// filled and `family` keeps its default, which therefore has to be IPv4.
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

  // Twenty distinct addresses on ordinary interfaces, so only the limit can shorten the list.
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
  // Compared as text, so the order of the members is fixed as well as their values.
  const json::value cgn = probe_record(lan_and_v6, {gateway, ip("100.64.1.1")});
  EXPECT_EQ(json::compact_ordered(cgn),
            R"({"local_addresses":["192.168.1.20"],"public_ipv6":["2a00::5"],)"
            R"("upnp_available":true,"external_ip":"100.64.1.1","external_ip_public":false,)"
            R"("note":")" +
                std::string(kNotePublicIpv6) + R"("})");
}

// The sources of the gateway searches sent from `addresses` while the
// object lives: a socket in the search's multicast group on each of them
// sees the copies looped back to this host.
class SearchWatch {
 public:
  // The addresses must already be set on interfaces of the calling thread's namespace, or joining
  // the group fails and ready() stays false. Create it before the search starts, since packets
  // sent earlier are not seen.
  explicit SearchWatch(const std::vector<std::string>& addresses)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address means any local address. Bound to a single interface address, the socket
    // would not get packets sent to the multicast group.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    for (const auto& address : addresses) {
      ip_mreq group{};
      ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
      ::inet_pton(AF_INET, address.c_str(), &group.imr_interface);
      // Membership is per interface, so the group is joined once for each address. One failure
      // leaves `ready_` false whatever follows.
      ready_ =
          ready_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
  }
  ~SearchWatch() { ::close(fd_); }
  bool ready() const { return ready_; }
  // The sources of the searches received so far.
  std::set<std::string> sources() {
    pollfd wait{fd_, POLLIN, 0};
    // Drains what has queued up and stops after 100 ms without a packet. The result is kept in
    // `seen_`, so a later call adds to it.
    while (::poll(&wait, 1, 100) > 0) {
      char packet[2048];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) break;
      // Other traffic may arrive on this port too, such as announcements; only search requests
      // count.
      if (!std::string_view(packet, static_cast<std::size_t>(got)).starts_with("M-SEARCH"))
        continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      seen_.insert(text);
    }
    return seen_;
  }

 private:
  int fd_;
  bool ready_ = false;
  std::set<std::string> seen_;
};

TEST(P2pProbe, OfEightInterfacesTheFirstSixAreSearchedAndAllEightListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  // Clears the addresses the lab gave its own pair, so that the eight added below are the only
  // ones the probe can list.
  ASSERT_TRUE(lab.ip("addr flush dev a0") && lab.ip("addr flush dev a1"));
  std::vector<std::string> addresses;
  // Four veth pairs: eight interfaces that carry multicast.
  for (int i = 1; i <= 8; ++i) addresses.push_back("10.78." + std::to_string(i) + ".1");
  // Steps by two because each command makes both ends: en1 with en2, en3 with en4, and so on. Both
  // ends stay in this namespace.
  for (int i = 1; i <= 8; i += 2)
    ASSERT_TRUE(lab.ip("link add en" + std::to_string(i) + " type veth peer name en" +
                       std::to_string(i + 1)));
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "en" + std::to_string(i);
    ASSERT_TRUE(lab.ip("addr add " + addresses[i - 1] + "/24 dev " + name) &&
                lab.ip("link set " + name + " up"));
  }
  // Entered before the watch and the loop are made: a socket belongs to the namespace it is
  // created in, and a new thread starts in that of its creator.
  test_support::InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  SearchWatch watch(addresses);
  ASSERT_TRUE(watch.ready());
  test_support::Loop loop;
  const auto probe = loop.run(p2p_network());
  ASSERT_TRUE(probe);
  // All eight are listed, in the machine's order; the first six searched.
  std::vector<std::string> listed;
  for (const auto& address : *json::array_member(*probe, "local_addresses"))
    listed.emplace_back(address.as_string());
  // Compared as sets, since the system may list interfaces in another order than they were made.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(addresses.begin(), addresses.end()));
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(json::bool_member(*probe, "upnp_available"), false);
  // Measured against the listed order and not the order of creation, because the search takes the
  // first six of that list.
  EXPECT_EQ(watch.sources(), std::set<std::string>(listed.begin(), listed.begin() + 6));
}

TEST(P2pProbe, ADiscoveryWithoutAGatewayIsKeptFifteenSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // The cache's waits at a tenth (15 s: 1.5 s); the search itself keeps
  // its three seconds, which tells a search from a cached answer.
  ::setenv("KESTROVE_TEST_PACING", "0.1", 1);
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  test_support::InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  test_support::Loop loop;
  // Runs one discovery and returns how long it took; the time is the only sign of whether the
  // cache answered.
  const auto timed = [&] {
    const auto started = std::chrono::steady_clock::now();
    const Discovery found = loop.run(discover());
    EXPECT_FALSE(found.gateway);
    return std::chrono::steady_clock::now() - started;
  };
  // The search listens for three seconds; two leaves a margin and is still far above the 500 ms
  // allowed for a cached answer.
  EXPECT_GE(timed(), 2s);  // the first discovery searches
  const auto searched = std::chrono::steady_clock::now();
  struct Repeat {
    std::chrono::milliseconds after;  // since the first discovery ended
    bool searches;
  };
  // The kept time is 1.5 s here. The repeat at 1000 ms must hit the cache and must not renew it:
  // if it did, the entry would last until about 2500 ms and the repeat at 1600 ms would not
  // search.
  for (const Repeat repeat : {Repeat{1000ms, false}, Repeat{1600ms, true}}) {
    std::this_thread::sleep_until(searched + repeat.after);
    const auto took = timed();
    if (repeat.searches)
      EXPECT_GE(took, 2s) << repeat.after.count();
    else
      EXPECT_LT(took, 500ms) << repeat.after.count();
  }
  ::unsetenv("KESTROVE_TEST_PACING");
}

// The most memory this process has held since `reset_peak`, in KiB.
long peak_kib() {
  // VmHWM is the kernel's high-water mark of resident memory. The number starts after the six
  // characters of the label; stol skips the blanks and stops at the unit. Without such a line the
  // result is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// On Linux, writing 5 here sets the high-water mark back to the present resident size, so a
// following peak_kib() reads a baseline.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Every thread of the blocking pool takes a task within `limit`.
bool pool_free(std::chrono::milliseconds limit) {
  // Shared with the tasks, because some may still be running or queued when this function gives up
  // and returns.
  auto started = std::make_shared<std::atomic<unsigned>>(0);
  const unsigned threads = base::blocking_threads();
  // One task per thread. If a reader still blocks one of, say, four threads, only three tasks can
  // start, the count stays at three and the check times out.
  for (unsigned i = 0; i < threads; ++i)
    boost::asio::post(base::blocking_pool(), [started, threads, limit] {
      ++*started;
      // Held until all have started, so that each task takes a thread of its own.
      const auto until = std::chrono::steady_clock::now() + limit;
      while (*started < threads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    });
  return test_support::eventually([&] { return *started == threads; }, limit);
}

// A device on the network that answers with a hostile body costs the core
// a few MB and no more than the search's and the address request's limits,
// and leaves nothing running afterwards.
TEST(P2pProbe, AGatewayFloodingItsDescriptionOrAddressAnswerCostsBoundedMemoryAndTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  struct Case {
    std::string flood;  // which answer
    std::string body;
    bool gateway;  // still found
  };
  // A flooded description hides the gateway. A flooded address answer comes later, so there the
  // gateway is normally found and only its external address is missing.
  const std::vector<Case> cases = {
      {"description", "huge", false},
      {"description", "endless", false},
      {"description", "trickle", false},
      {"address", "huge", true},
      {"address", "endless", true},
      // Its search runs out of time in the gateway's test of its address.
      {"address", "trickle", false},
  };
  {
    // What the first exchange of the process sets up once is not the floods' cost.
    test_support::Loop loop;
    (void)loop.run(upnp::external_address(Gateway{"http://127.0.0.1:9/ctl", "urn:x", "", ""},
                                          upnp::Clock::now() + 1s));
  }
  for (const Case& c : cases) {
    const std::string row = c.flood + " " + c.body;
    test_support::UpnpLab lab(
        test_support::ScriptedGateway{.flood = c.flood, .flood_body = c.body});
    ASSERT_TRUE(lab.ready()) << row;
    test_support::InNamespace inside(lab.lan());
    ASSERT_TRUE(inside.entered()) << row;
    // Without this the row before would answer from the process-wide cache and no flood would be
    // met.
    forget_discovery();
    test_support::Loop loop;  // made inside: its thread lives in the namespace
    reset_peak();
    // Read straight after the reset, so `growth` is the rise above what the process held when the
    // row began.
    const long before = peak_kib();
    const auto started = std::chrono::steady_clock::now();
    const Discovery found = loop.run(discover());
    const auto took = std::chrono::steady_clock::now() - started;
    const long growth = peak_kib() - before;
    RecordProperty(c.flood + "_" + c.body + "_peak_growth_kib", std::to_string(growth));
    RecordProperty(
        c.flood + "_" + c.body + "_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Shows that the flood was really requested; otherwise a row that expects no gateway would
    // also pass if nothing had been contacted.
    EXPECT_GE(lab.logged("flood " + c.flood), 1u) << row << lab.gateway_log();
    EXPECT_EQ(found.gateway.has_value(), c.gateway) << row;
    EXPECT_FALSE(found.external) << row;
    // 5 s for the search, 3 s for the external address and 1 s of slack: nine seconds at most.
    EXPECT_LE(took, kSearchCutOff + kExternalAddress + 1s) << row;
    // In KiB, so the limit is 6 MiB per row, even for a body that never ends.
    EXPECT_LT(growth, 6 * 1024) << row;
    // The core hung up on the flood, and no thread of the pool still reads it.
    EXPECT_TRUE(test_support::eventually([&] { return lab.logged("flood cut off") >= 1; }, 2s))
        << row << lab.gateway_log();
    EXPECT_TRUE(pool_free(1s)) << row;
  }
}

}  // namespace
}  // namespace multiplayer::p2p
