/*
 * Tells whether the network can be reached by sending HEAD requests to two probe addresses at
 * once, where one good answer is enough. is_online passes the blocking probe to runtime::blocking
 * and awaits its result.
 */
#include "core/state/connectivity.h"

#include <vector>

#include "core/state/http_request.h"
#include "core/state/runtime.h"
#include "core/state/service_addresses.h"
#include "core/state/transfer_timing.h"

namespace network {
namespace {

bool reachable(const http::Outcome& outcome) {
  return outcome && outcome->status >= 200 && outcome->status <= 399;
}

bool probe_both(const http_transport::Client& client) {
  std::vector<http::Request> probes(2);
  probes[0].url = std::string(services::kReachabilityProbeChina);
  probes[1].url = std::string(services::kReachabilityProbeWorld);
  for (auto& probe : probes) {
    probe.method = http::Method::kHead;
    probe.total_limit = timing().reachability;
  }
  bool online = false;
  // Answering true here ends the whole call, so a dead probe costs no time once the other has
  // succeeded.
  http::perform_together(client, probes, [&online](std::size_t, const http::Outcome& outcome) {
    online = online || reachable(outcome);
    return online;  // the other probe is dropped, not awaited
  });
  return online;
}

}  // namespace

boost::asio::awaitable<bool> is_online(http_transport::Client client) {
  // The reference stays valid because client is a coroutine parameter and lives in the frame
  // across the co_await.
  auto work = [&client] { return probe_both(client); };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace network
