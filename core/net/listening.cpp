/*
 * Opens listening sockets and runs an accept loop that can be stopped from outside. `accept_each`
 * alternates between asking `go_on` on a fixed schedule and waiting for a connection no longer
 * than the next check. Errors travel as codes, not exceptions, and an accept error ends the loop.
 */
#include "core/net/listening.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <utility>

#include "core/base/race.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& local,
                                    bool only_v6) {
  boost::system::error_code error;
  acceptor.open(local.protocol(), error);
  // The option has to be set between open and bind, since the system refuses to change it on a
  // bound socket.
  if (!error && only_v6) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.bind(local, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

namespace {

asio::awaitable<void> accept_into(tcp::acceptor& listener, tcp::socket& connection,
                                  boost::system::error_code& error) {
  // `as_tuple` delivers the error as a value, so a failed accept does not throw through the timed
  // wait.
  std::tie(error) = co_await listener.async_accept(connection, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> accept_each(tcp::acceptor& listener,
                                  std::chrono::steady_clock::duration interval,
                                  std::function<bool()> go_on,
                                  std::function<void(tcp::socket)> accepted) {
  using clock = std::chrono::steady_clock;
  // A zero interval (a test's pacing) still lets the accept run between checks.
  interval = std::max<clock::duration>(interval, std::chrono::milliseconds(1));
  auto executor = co_await asio::this_coro::executor;
  auto check = clock::now();
  for (;;) {
    const auto now = clock::now();
    if (now >= check) {
      if (!go_on()) co_return;
      // Moves on from the planned time, not from `now`, so checks do not drift; after a long delay
      // `go_on` is asked repeatedly until the schedule has caught up.
      check += interval;
      continue;
    }
    tcp::socket connection(executor);
    boost::system::error_code error;
    const bool in_time =
        co_await base::within(check - now, accept_into(listener, connection, error));
    // Running out of time is no failure: it means the next check is due.
    if (!in_time) continue;
    if (error) co_return;
    accepted(std::move(connection));
  }
}

}  // namespace net
