/*
 * Tests how announcements are read and how a running LanMonitor reacts to them. The first test
 * feeds texts straight to announced_port and needs no network. The others use a fixture that
 * enters a network namespace, where real datagrams go to the multicast group and a world on the
 * host's own network cannot disturb the result. Datagrams arrive asynchronously, so the tests poll
 * `check` until the expected answer appears.
 */
#include "core/multiplayer/lan_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/net_namespace.h"

namespace multiplayer {
namespace {

using namespace std::chrono_literals;
using test_support::error_text;

TEST(LanAnnouncements, OnlyAWorldWithADescriptionAndAPortCounts) {
  // The refusals cover an empty description, a missing end tag, a port beyond 65535, a minus sign,
  // no digits, a blank inside the number and the lobby's text. Broken UTF-8 in the description
  // does not matter, because it is decoded loosely and is still not empty.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"[MOTD]A world[/MOTD][AD]25565[/AD]", 25565},
      {"[MOTD]A world[/MOTD][AD]+40000[/AD]", 40000},
      {"[AD]1234[/AD][MOTD]x[/MOTD]", 1234},
      {"[MOTD][/MOTD][AD]25565[/AD]", std::nullopt},
      {"[MOTD]A world[/MOTD][AD]25565", std::nullopt},
      {"[MOTD]A world[/MOTD][AD]70000[/AD]", std::nullopt},
      {"[MOTD]A world[/MOTD][AD]-1[/AD]", std::nullopt},
      {"[MOTD]A world[/MOTD][AD][/AD]", std::nullopt},
      {"[MOTD]A world[/MOTD][AD]25 565[/AD]", std::nullopt},
      {"[MOTD]" + std::string(kLobbyDescription) + "[/MOTD][AD]25565[/AD]", std::nullopt},
      {"[MOTD]\xff\xfe[/MOTD][AD]25565[/AD]", 25565},
      {"A world 25565", std::nullopt},
  };
  for (const auto& [datagram, port] : cases) EXPECT_EQ(announced_port(datagram), port) << datagram;
}

class LanMonitorInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs; resetting the
    // empty `inside` is harmless there.
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    ASSERT_TRUE(lab.ready());
    inside = std::make_unique<test_support::InNamespace>(lab.name());
    ASSERT_TRUE(inside->entered());
  }
  // Dropped here, before the fixture's members are destroyed, so `lab` is still there when the
  // namespace is left.
  void TearDown() override { inside.reset(); }

  // One announcement in the game's form, sent from a0.
  void announce(std::uint16_t port, std::string description = "A world") {
    const std::string text =
        "[MOTD]" + description + "[/MOTD][AD]" + std::to_string(port) + "[/AD]";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Names the sending interface by its address. Without it, the system would pick the interface
    // for multicast by its routes.
    in_addr from{};
    ::inet_pton(AF_INET, "10.77.0.1", &from);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kLanPort);
    ::inet_pton(AF_INET, "224.0.2.60", &group.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    ::close(fd);
  }

  test_support::VethNamespace lab;
  std::unique_ptr<test_support::InNamespace> inside;
};

TEST_F(LanMonitorInNamespace, TheChosenWorldIsHeardAndForgottenWhenItGoesQuiet) {
  // Declared before the monitor and so destroyed after it: the monitor's destructor posts its stop
  // to this loop's executor.
  test_support::Loop loop;
  auto monitor = LanMonitor::start(loop.context().get_executor(), 25565);
  ASSERT_TRUE(monitor) << monitor.error();
  // Nothing has been announced yet, so the two calls differ only in `required`: silence passes the
  // first and fails the second.
  EXPECT_EQ(error_text(monitor->check(25565, false)), "");
  EXPECT_EQ(error_text(monitor->check(25565, true)), kWorldNotHeard);
  announce(25565);
  announce(25565, std::string(kLobbyDescription));  // the lobby does not count
  EXPECT_TRUE(test_support::eventually([&] { return monitor->check(25565, true).has_value(); }));
  // Waits 5.5 s, half a second over the limit, so the age cut to whole seconds is surely 5 and the
  // entry is dropped.
  std::this_thread::sleep_for(kLanForget + 500ms);
  EXPECT_EQ(error_text(monitor->check(25565, true)), kWorldNotHeard);
}

TEST_F(LanMonitorInNamespace, ASecondWorldHeardOnceFailsEveryLaterCheck) {
  test_support::Loop loop;
  auto monitor = LanMonitor::start(loop.context().get_executor(), 25565);
  ASSERT_TRUE(monitor) << monitor.error();
  announce(25565);
  announce(40000);
  // Until the datagram for 40000 arrives, `check` may still pass or report kWorldNotHeard, hence
  // the polling for this exact error.
  EXPECT_TRUE(test_support::eventually(
      [&] { return error_text(monitor->check(25565, true)) == kOtherWorld; }));
  // Hearing the chosen world again must not bring the monitor back, since other_port_seen stays
  // set.
  announce(25565);
  EXPECT_EQ(error_text(monitor->check(25565, true)), kOtherWorld);
}

TEST_F(LanMonitorInNamespace, ANewInterfaceAddressFailsTheCheck) {
  test_support::Loop loop;
  auto monitor = LanMonitor::start(loop.context().get_executor(), 25565);
  ASSERT_TRUE(monitor) << monitor.error();
  // A second address on an existing interface is enough: it adds one text to the signature. The
  // check needs no announcement to notice, as it reads the interfaces itself.
  ASSERT_TRUE(lab.ip("addr add 10.78.0.1/24 dev a0"));
  EXPECT_EQ(error_text(monitor->check(25565, false)), kInterfacesChanged);
}

TEST_F(LanMonitorInNamespace, TwoMonitorsListenSideBySide) {
  test_support::Loop loop;
  auto first = LanMonitor::start(loop.context().get_executor(), 25565);
  ASSERT_TRUE(first) << first.error();
  // Binds the same port as the first monitor, which works only because both sockets set the reuse
  // options before bind.
  auto second = LanMonitor::start(loop.context().get_executor(), 25565);
  ASSERT_TRUE(second) << second.error();
  // One datagram serves both monitors, because multicast is delivered to each socket that joined
  // the group.
  announce(25565);
  EXPECT_TRUE(test_support::eventually([&] {
    return first->check(25565, true).has_value() && second->check(25565, true).has_value();
  }));
}

}  // namespace
}  // namespace multiplayer
