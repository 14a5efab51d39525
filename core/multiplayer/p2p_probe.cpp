/*
 * Works out how this machine could be reached directly: it narrows the interface list to usable
 * addresses, searches for a UPnP gateway from several IPv4 addresses at once, and turns both into
 * a JSON record with a note. p2p_network runs these steps in order. A discovery holds an async
 * mutex from its cache check to its return, so concurrent callers queue and the later ones can
 * take the answer just stored. The searches are tasks of their own that may outlast the discovery,
 * so they share with it only a cancel flag and a locked pointer to its channel.
 */
#include "core/multiplayer/p2p_probe.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/owned_tasks.h"
#include "core/base/pacing.h"
#include "core/base/stop_signal.h"
#include "core/multiplayer/upnp_client.h"

namespace multiplayer::p2p {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of being thrown, so a cancelled wait does
// not unwind the discovery.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Must stay in lower case: the interface name is lowered before the comparison, the prefix is not.
// "vEthernet (WSL)" matches "vethernet".
constexpr std::string_view kVirtualPrefixes[] = {"utun",  "tun",       "tap",     "tailscale",
                                                 "vmnet", "vethernet", "loopback"};

bool virtual_interface(std::string_view name) {
  const std::string lower = base::lower(name);
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

using Results =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Gateway>)>;

// Outlives the discovery through shared_ptr, so a late search can still lock it. `results` is read
// and changed under `mutex` once searches run; null means nobody waits any more.
struct Waiting {
  std::mutex mutex;
  Results* results = nullptr;
};

// The gateway search from one local address, on the event loop; every read
// from the network is bounded in size and ends by `until`.
asio::awaitable<void> search_from(std::string local, upnp::Clock::time_point until,
                                  std::shared_ptr<const std::atomic<bool>> cancel,
                                  std::shared_ptr<Waiting> waiting) {
  std::vector<std::string> locations = co_await upnp::search(local, multiplayer::p2p::kSearchTime);
  std::optional<Gateway> gateway;
  // After a cancel the candidates are not tried and `gateway` stays empty.
  if (!cancel->load()) gateway = co_await upnp::gateway_among(std::move(locations), until, cancel);
  std::lock_guard lock(waiting->mutex);
  // The lock covers the send as well as the check, or the channel could go away between the two.
  // An empty answer is sent too, because the receiver counts answers to know when all searches are
  // done.
  if (waiting->results) waiting->results->try_send(boost::system::error_code(), gateway);
}

// `at` is when the kept discovery ended, empty before the first one. The discovery reads and
// writes both under `mutex`.
struct Cache {
  base::AsyncMutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  Discovery discovery;
};

// Allocated once and never deleted, so no destructor runs at process exit under a coroutine that
// still uses it.
Cache& cache() {
  static auto& cache = *new Cache();
  return cache;
}

}  // namespace

// Judges by range alone and sends nothing. IPv4 is public unless a range excludes it; IPv6 is
// public only inside 2000::/3, less two blocks.
bool public_ip(const IpAddress& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 198 && (b[1] & 0xfe) == 18) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    return true;
  }
  const auto b = address.to_v6().to_bytes();
  // Leaves out ::1, fc00::/7 and fe80::/10 in one comparison, so they need no lines of their own.
  if (b[0] < 0x20 || b[0] > 0x3f) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] <= 0x01) return false;                  // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

// Keeps the order of `listed`, which decides the addresses that are searched from and those the
// limit cuts off.
std::vector<IpAddress> usable_addresses(const std::vector<platform::InterfaceAddress>& listed) {
  std::vector<IpAddress> usable;
  for (const auto& entry : listed) {
    if (virtual_interface(entry.name)) continue;
    IpAddress address;
    if (entry.family == platform::InterfaceAddress::Family::kIpv4) {
      const asio::ip::address_v4 v4(
          {entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]});
      const auto b = v4.to_bytes();
      // Private IPv4 addresses stay, unlike private IPv6 ones: they are the ones that face a home
      // router.
      if (v4.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
      address = v4;
    } else {
      asio::ip::address_v6::bytes_type bytes;
      std::copy(entry.bytes.begin(), entry.bytes.end(), bytes.begin());
      const asio::ip::address_v6 v6(bytes);
      if (v6.is_unspecified() || v6.is_loopback() || !public_ip(v6)) continue;
      address = v6;
    }
    if (std::find(usable.begin(), usable.end(), address) != usable.end()) continue;
    usable.push_back(address);
  }
  // Cut after filtering, so skipped and repeated entries do not use up the limit.
  if (usable.size() > multiplayer::p2p::kMaxAddresses)
    usable.resize(multiplayer::p2p::kMaxAddresses);
  return usable;
}

std::vector<IpAddress> interfaces() {
  const auto listed = platform::network_interfaces();
  return listed ? usable_addresses(*listed) : std::vector<IpAddress>();
}

asio::awaitable<Discovery> discover() {
  Cache& shared = cache();
  // Held across the whole search: a second caller waits here, then finds the fresh result instead
  // of searching again.
  auto guard = co_await shared.mutex.lock();
  const auto now = std::chrono::steady_clock::now();
  if (shared.at) {
    // A found gateway is kept for 120 s, a miss for only 15 s, so a router that has just had UPnP
    // enabled shows up soon.
    const auto kept = shared.discovery.gateway ? multiplayer::p2p::kGatewayKept
                                               : multiplayer::p2p::kNoGatewayKept;
    if (now - *shared.at < base::paced(kept)) co_return shared.discovery;
  }

  std::vector<std::string> locals;
  // IPv6 addresses are passed over without counting towards the six searches.
  for (const auto& address : interfaces())
    if (address.is_v4() && locals.size() < multiplayer::p2p::kMaxSearches)
      locals.push_back(address.to_string());
  // With no IPv4 address listed, one search still runs, with the choice of interface left to the
  // system.
  if (locals.empty()) locals.push_back("0.0.0.0");

  auto executor = co_await asio::this_coro::executor;
  // Searches still running at the cut-off end by the same deadline; their
  // answers are dropped. The channel lives in this frame and is reached only
  // while the frame still waits.
  const auto until = upnp::Clock::now() + multiplayer::p2p::kSearchCutOff;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Room for one answer per search, and each search sends at most one, so try_send does not meet a
  // full channel.
  Results results(executor, locals.size());
  auto waiting = std::make_shared<Waiting>();
  waiting->results = &results;
  // Taking the lock waits out a search that is in the middle of its send. Declared after
  // `results`, so it is destroyed before the channel is.
  base::OnTaskEnd stop_waiting{[waiting, cancel] {
    std::lock_guard lock(waiting->mutex);
    waiting->results = nullptr;
    cancel->store(true);
  }};
  for (const std::string& local : locals)
    base::spawn_owned(executor, search_from(local, until, cancel, waiting));
  Discovery found;
  asio::steady_timer cut_off(executor, until);
  // Ends at the first gateway, or once all searches have answered empty, without waiting for the
  // cut-off.
  for (std::size_t answered = 0; answered < locals.size() && !found.gateway; ++answered) {
    // Whichever finishes first cancels the other. The timer's expiry is fixed, so waiting on it
    // anew in each round does not extend the deadline.
    auto outcome = co_await (results.async_receive(kNoThrow) || cut_off.async_wait(kNoThrow));
    if (outcome.index() == 1) break;
    // Index 0 is the receive; within its tuple the error code comes first and the gateway second.
    found.gateway = std::get<1>(std::get<0>(std::move(outcome)));
  }
  // Run now and not at the end, so that the remaining searches are told to stop before the address
  // request, which gets up to three more seconds.
  stop_waiting.run();
  stop_waiting.run = nullptr;

  if (found.gateway)
    found.external = co_await upnp::external_address(
        *found.gateway, upnp::Clock::now() + multiplayer::p2p::kExternalAddress);
  // Stamped after the work, so the kept time excludes the search, and a discovery abandoned midway
  // leaves the cache as it was.
  shared.at = std::chrono::steady_clock::now();
  shared.discovery = found;
  co_return found;
}

#ifdef KESTROVE_TESTING
void forget_discovery() {
  cache().at.reset();
}
#endif

json::value probe_record(const std::vector<IpAddress>& addresses, const Discovery& discovery) {
  json::array local;
  json::array public_ipv6;
  for (const auto& address : addresses) {
    if (address.is_v4())
      local.emplace_back(address.to_string());
    else if (public_ip(address))
      public_ipv6.emplace_back(address.to_string());
  }
  const bool external_public = discovery.external && public_ip(*discovery.external);
  std::string_view note = kNoteInnerGateway;
  if (external_public)
    note = kNotePublicGateway;
  else if (!public_ipv6.empty())
    note = kNotePublicIpv6;
  else if (!discovery.external)
    note = kNoteNoEntrance;
  json::object record;
  record["local_addresses"] = std::move(local);
  record["public_ipv6"] = std::move(public_ipv6);
  record["upnp_available"] = discovery.gateway.has_value();
  record["external_ip"] =
      discovery.external ? json::value(discovery.external->to_string()) : json::value(nullptr);
  record["external_ip_public"] = external_public;
  record["note"] = note;
  return record;
}

asio::awaitable<Result<json::value>> p2p_network() {
  // Read anew for each call, while the discovery beside it may come from the cache.
  const auto addresses = interfaces();
  const Discovery discovery = co_await discover();
  co_return probe_record(addresses, discovery);
}

}  // namespace multiplayer::p2p
