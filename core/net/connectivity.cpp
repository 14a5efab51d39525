/*
 * Races two HEAD requests and reports whether either got a good answer. The probes and the waiting
 * coroutine share one Race: each probe records its result and cancels the timer, and the waiter
 * wakes to look at the counters again. running and online are plain fields, so all three must run
 * on the same strand.
 */
#include "core/net/connectivity.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/base/owned_tasks.h"
#include "core/net/http_request.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_timing.h"

namespace net {
namespace {
namespace asio = boost::asio;

// The two probes and the task that waits for them, all on one strand.
struct Race {
  explicit Race(const asio::any_io_executor& strand) : wake(strand) {}
  std::atomic<bool> decided{false};  // the probe still running, if any, gives up
  int running = 2;
  bool online = false;
  asio::steady_timer wake;
};

asio::awaitable<void> probe(net::Client client, std::string url, std::shared_ptr<Race> race) {
  net::Request request;
  request.method = net::Method::kHead;
  request.url = std::move(url);
  request.total_limit = timing().reachability;
  // A pointer into the shared Race; the probe's own shared_ptr keeps the flag alive after
  // race_both has returned.
  request.cancel = &race->decided;
  net::Outcome outcome = co_await net::perform(std::move(client), std::move(request));
  --race->running;
  if (outcome && outcome->status >= 200 && outcome->status <= 399) race->online = true;
  race->wake.cancel();
}

asio::awaitable<bool> race_both(net::Client client) {
  auto strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(strand);
  for (std::string_view target : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld})
    base::spawn_owned(strand, probe(client, std::string(target), race));
  // The state is checked before each wait, so a probe that finished earlier is not missed. The
  // hour is no limit: if it runs out, the loop waits again.
  while (!race->online && race->running > 0) {
    race->wake.expires_after(std::chrono::hours(1));
    boost::system::error_code ignored;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The other probe is abandoned, not awaited.
  race->decided.store(true);
  co_return race->online;
}

}  // namespace

asio::awaitable<bool> is_online(net::Client client) {
  co_return co_await race_both(std::move(client));
}

}  // namespace net
