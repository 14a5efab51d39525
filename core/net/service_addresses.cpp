/*
 * Turns two build-time macros into the agent digest list and the update key; in test builds the
 * endpoints file adds to the first and replaces the second.
 */
#include "core/net/service_addresses.h"

#include <algorithm>
#include <string_view>

#include "core/net/test_endpoints.h"

namespace net {

std::vector<std::string> pinned_agent_digests() {
  std::vector<std::string> digests;
  // Split by hand: clang 14 (the fuzz build) cannot compile the standard views::split.
  std::string_view rest = KESTROVE_AGENT_SHA256;
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, rest.find(';'));
    // The last part has no separator after it, so min keeps the removal within `rest`: with "b"
    // left, part.size() + 1 is 2, but 1 is removed.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    if (!part.empty()) digests.emplace_back(part);
  }
#ifdef KESTROVE_TESTING
  if (auto endpoints = net::current())
    digests.insert(digests.end(), endpoints->agent_sha256.begin(), endpoints->agent_sha256.end());
#endif
  return digests;
}

std::string update_public_key() {
#ifdef KESTROVE_TESTING
  if (auto endpoints = net::current(); endpoints && !endpoints->update_public_key.empty())
    return endpoints->update_public_key;
#endif
  return KESTROVE_UPDATE_PUBLIC_KEY;
}

}  // namespace net
