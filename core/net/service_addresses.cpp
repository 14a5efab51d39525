#include "core/net/service_addresses.h"

#include <ranges>

#include "core/net/test_endpoints.h"

namespace services {

std::vector<std::string> pinned_agent_digests() {
  std::vector<std::string> digests;
  for (auto part : std::string_view(KESTROVE_AGENT_SHA256) | std::views::split(';'))
    if (!part.empty()) digests.emplace_back(part.begin(), part.end());
#ifdef KESTROVE_TESTING
  if (auto endpoints = test_endpoints::current())
    digests.insert(digests.end(), endpoints->agent_sha256.begin(), endpoints->agent_sha256.end());
#endif
  return digests;
}

}  // namespace services
