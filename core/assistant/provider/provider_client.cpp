/*
 * Builds an HTTP client from fixed time limits and the network interface setting, and tells
 * whether a provider address is the built-in service. The setting is trimmed first, then tried as
 * an IP address, then as an interface name; text that is neither ends in an error before a client
 * is built.
 */
#include "core/assistant/provider/provider_client.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "core/net/service_addresses.h"
#include "core/state/records.h"

using namespace std::chrono_literals;

namespace assistant::provider {
namespace {

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_interface_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxInterfaceNameBytes) return false;
  for (char c : text) {
    // Spelled out as ranges so that the locale has no say and each byte of a non-ASCII character
    // fails.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

Result<net::Client> provider_client(std::string_view api_interface) {
  net::ClientConfig config;
  config.user_agent = std::string(net::kUserAgent);
  config.connect_timeout = 12s;
  config.request_timeout = 120s;
  config.redirects = net::Redirects::kNever;
  net::Builder builder(std::move(config));

  const std::string trimmed(state::trim_white_space(api_interface));
  if (!trimmed.empty()) {
    builder.without_proxy();
    if (is_ip_address(trimmed))
      builder.config().local_address = trimmed;
    else if (is_interface_name(trimmed))
      builder.config().interface_name = trimmed;
    else
      return fail(std::string(kInterfaceNameInvalid));
  }
  auto client = builder.build();
  if (!client) return fail(std::string(kProviderClientFailed));
  return client;
}

}  // namespace assistant::provider

namespace assistant::provider {

// Slashes go first, since a trailing one would hide "/v1" from the second loop: "/v1/v1//" becomes
// "/v1/v1", then nothing. The comparison is exact, so a capital letter, a port or a leading space
// gives false.
bool available(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  while (address.ends_with("/v1")) address.remove_suffix(3);
  return address == net::kAiService;
}

}  // namespace assistant::provider
