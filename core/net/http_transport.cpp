/*
 * Builds the HTTP clients that requests run through, each holding a shared, constant ClientConfig.
 * builder() fills in defaults, Builder changes them, and build() makes sure libcurl is started
 * before it hands out a client. compatible_client() and direct_client() are built once per process
 * and state_client() once per set of settings, while physical_client() is built anew for the
 * interface that choose_physical_binding() picks. alternate_clients() gathers the direct and the
 * physical client, leaving out one that could not be built.
 */
#include "core/net/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "core/base/ascii.h"
#include "platform/network_interfaces.h"

namespace net {
namespace {

using namespace std::chrono_literals;

Result<void> start_library() {
  // The static runs curl_global_init() once, even when several threads arrive together, and keeps
  // its result: after a failure, every later build() fails the same way.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) return fail(curl_easy_strerror(started));
  return {};
}

// Matched anywhere in a lower-cased interface name, so "tun" also catches utun3. New entries must
// be lower case.
constexpr std::string_view kVirtualFragments[] = {
    "tun",     "tap",       "veth",      "vmnet",     "bridge",   "docker",
    "virtual", "vethernet", "tailscale", "wireguard", "loopback",
};

bool preferred(const std::string& lower_name) {
  return lower_name == "en0" || lower_name == "eth0" ||
         lower_name.find("wi-fi") != std::string::npos ||
         lower_name.find("wlan") != std::string::npos;
}

}  // namespace

Builder& Builder::without_proxy() {
  config_.use_system_proxy = false;
  return *this;
}

Builder& Builder::bind(std::string address, std::string interface_name) {
  config_.local_address = std::move(address);
  config_.interface_name = std::move(interface_name);
  return *this;
}

Result<Client> Builder::build() const {
  KS_TRY(start_library());
  return Client(std::make_shared<const ClientConfig>(config_));
}

Builder builder() {
  ClientConfig config;
  config.user_agent = std::string(kUserAgent);
  config.connect_timeout = 8s;
  config.read_timeout = 15s;
  // Zero means no overall limit from the client; Exchange::past_limit() then looks only at the
  // request's own.
  config.request_timeout = 0s;
  config.max_redirects = 3;
  config.redirects = Redirects::kDownload;
  config.use_system_proxy = true;
  config.http1_only = true;
  return Builder(std::move(config));
}

Result<Client> compatible_client() {
  // The outcome is kept for the life of the process, a failure included.
  static const Result<Client> CLIENT = [] {
    auto built = builder().build();
    return built ? built : Result<Client>(fail(std::string(kCompatibleClientFailed)));
  }();
  return CLIENT;
}

Result<Client> direct_client() {
  static const Result<Client> CLIENT = [] {
    auto built = builder().without_proxy().build();
    return built ? built : Result<Client>(fail(std::string(kDirectClientFailed)));
  }();
  return CLIENT;
}

Result<Client> state_client(const HttpClientSettings& settings) {
  struct Entry {
    HttpClientSettings settings;
    Client client;
  };
  static std::mutex mutex;
  static std::vector<Entry> built;
  // Held through the build as well, so that two callers with equal settings end up sharing one
  // entry.
  std::lock_guard lock(mutex);
  for (const auto& entry : built) {
    const auto& s = entry.settings;
    // Each setting copied into config below has to be compared here, or a caller would get a
    // client built for other values.
    if (s.user_agent == settings.user_agent &&
        s.connect_timeout_seconds == settings.connect_timeout_seconds &&
        s.request_timeout_seconds == settings.request_timeout_seconds &&
        s.max_redirects == settings.max_redirects)
      return entry.client;
  }
  ClientConfig config;
  config.user_agent = settings.user_agent;
  config.connect_timeout = std::chrono::seconds(settings.connect_timeout_seconds);
  config.request_timeout = std::chrono::seconds(settings.request_timeout_seconds);
  config.max_redirects = settings.max_redirects;
  config.redirects = Redirects::kPlain;
  KS_TRY_ASSIGN(auto client, Builder(std::move(config)).build());
  built.push_back({settings, client});
  return client;
}

// Returns the interface name and its dotted address, or nullopt when no address passes the
// filters. With en5 listed before en0 and both usable, en0 wins as a preferred name; the stable
// sort otherwise keeps the given order.
std::optional<std::pair<std::string, std::string>> choose_physical_binding(
    const std::vector<InterfaceAddress>& addresses) {
  std::vector<const InterfaceAddress*> kept;
  for (const auto& address : addresses) {
    if (!address.ipv4) continue;
    const auto& octets = *address.ipv4;
    if (octets[0] == 127) continue;
    // Link-local addresses are not routed beyond their own network segment.
    if (octets[0] == 169 && octets[1] == 254) continue;
    if (!address.running || address.point_to_point) continue;
    auto name = base::lower(address.name);
    bool is_virtual = std::any_of(
        std::begin(kVirtualFragments), std::end(kVirtualFragments),
        [&](std::string_view fragment) { return name.find(fragment) != std::string::npos; });
    if (is_virtual) continue;
    kept.push_back(&address);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return preferred(base::lower(a->name)) && !preferred(base::lower(b->name));
  });
  if (kept.empty()) return std::nullopt;
  const auto& octets = *kept.front()->ipv4;
  std::string text = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
                     std::to_string(octets[2]) + "." + std::to_string(octets[3]);
  return std::pair{kept.front()->name, std::move(text)};
}

std::optional<std::pair<std::string, std::string>> physical_binding() {
  const auto listed = platform::network_interfaces();
  if (!listed) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (const auto& entry : *listed) {
    if (entry.family != platform::InterfaceAddress::Family::kIpv4) continue;
    addresses.push_back({entry.name,
                         std::array<std::uint8_t, 4>{entry.bytes[0], entry.bytes[1], entry.bytes[2],
                                                     entry.bytes[3]},
                         entry.running, entry.point_to_point});
  }
  return choose_physical_binding(addresses);
}

Result<Client> physical_client(const std::pair<std::string, std::string>& binding) {
  // The pair holds the name first, while bind() takes the address first, hence the swapped order.
  return builder().without_proxy().bind(binding.second, binding.first).build();
}

std::vector<std::pair<std::string, Client>> alternate_clients() {
  std::vector<std::pair<std::string, Client>> clients;
  if (auto direct = direct_client()) clients.emplace_back(std::string(kDirectLabel), *direct);
  // Looked up on each call, so a change of network is noticed, unlike with the cached direct
  // client.
  if (auto binding = physical_binding()) {
    if (auto physical = physical_client(*binding))
      clients.emplace_back(std::string(kPhysicalLabel), *physical);
  }
  return clients;
}

}  // namespace net
