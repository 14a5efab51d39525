#pragma once
// The machine's network interfaces with their IPv4 and IPv6 addresses, in
// the order the system enumerates them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  enum class Family { kIpv4, kIpv6 };
  std::string name;
  unsigned index = 0;  // the system's interface index; 0 when unknown
  Family family = Family::kIpv4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool running = false;
  bool point_to_point = false;
};

// One entry per address (an interface with two addresses appears twice);
// interfaces without an IPv4 or IPv6 address are left out. Nothing when the
// system refuses the enumeration.
std::optional<std::vector<InterfaceAddress>> network_interfaces();

}  // namespace platform
