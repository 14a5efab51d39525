#pragma once
// The core's listening TCP sockets (its loopback servers and its game
// entrances), opened one way, and the loop that accepts their connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

namespace net {

// Opens `acceptor`, binds it to `local` (port 0: a free one; IPv6 only when
// `only_v6`) and listens; the error of the step that failed.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& local,
                                    bool only_v6 = false);

// Accepts on `listener` and hands each connection to `accepted`, until an
// accept fails or `go_on`, asked at once and then every `interval`, says no.
boost::asio::awaitable<void> accept_each(
    boost::asio::ip::tcp::acceptor& listener, std::chrono::steady_clock::duration interval,
    std::function<bool()> go_on, std::function<void(boost::asio::ip::tcp::socket)> accepted);

}  // namespace net
