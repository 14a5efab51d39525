/*
 * Copies the IPv4 and IPv6 entries of the list getifaddrs allocates into values of their own, in
 * list order, so nothing in the result points into the list once it is freed.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/network_interfaces.h"

namespace platform {

std::optional<std::vector<InterfaceAddress>> network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface can be listed without an address; its ifa_addr is null then, and the family
    // below could not be read.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address.family = InterfaceAddress::Family::kIpv6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    address.name = entry->ifa_name;
    // if_nametoindex answers 0 when it fails, which is also the field's value for unknown.
    address.index = ::if_nametoindex(entry->ifa_name);
    address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    address.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace platform
