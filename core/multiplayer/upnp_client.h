#pragma once
// The UPnP internet-gateway client of the P2P network. Any device on the
// local network may answer a gateway search, so every byte read from one is
// bounded: the SSDP search reads datagrams of fixed size into a short list
// on the event loop, and descriptions and SOAP answers come through the
// core's HTTP client with a size cap and a deadline at which the exchange
// ends. Only the parsing is libminiupnpc's.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multiplayer/p2p_probe.h"

namespace multiplayer::upnp {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxDatagramBytes = 2048;
inline constexpr std::size_t kMaxDevices = 16;
inline constexpr std::size_t kMaxDescriptionBytes = 65536;
inline constexpr std::size_t kMaxAnswerBytes = 16384;

// The results of an action, as libminiupnpc numbers them: 0 for success,
// the gateway's UPnP error code for a refusal, or one of these.
inline constexpr int kSuccess = 0;
inline constexpr int kInvalidAnswer = -2;
inline constexpr int kNoAnswer = -3;

// The description addresses of the devices that answer an SSDP search sent
// from `local` (an IPv4 address; "0.0.0.0": the system's choice) within
// `time`; at most kMaxDevices, each once.
boost::asio::awaitable<std::vector<std::string>> search(std::string local,
                                                        std::chrono::milliseconds time);

// The internet gateway among the devices described at `locations`, chosen as
// libminiupnpc chooses a valid one: a connected gateway with a public
// external address first, else the first gateway. Everything ends by
// `until`, or soon after `cancel` reads true.
boost::asio::awaitable<std::optional<p2p::Gateway>> gateway_among(
    std::vector<std::string> locations, Clock::time_point until,
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// A SOAP answer of a gateway.
struct Answer {
  bool answered = false;          // a whole answer within its size came by the deadline
  std::optional<int> error_code;  // the UPnP error code of a fault
  std::vector<std::pair<std::string, std::string>> values;
  const std::string* value(std::string_view name) const;
};

using Arguments = std::vector<std::pair<std::string, std::string>>;

// Runs `action` of the gateway's service with `arguments`, in their order.
boost::asio::awaitable<Answer> call(p2p::Gateway gateway, std::string action, Arguments arguments,
                                    Clock::time_point until,
                                    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// GetExternalIPAddress: the "NewExternalIPAddress" of a successful answer
// as an IP address.
boost::asio::awaitable<std::optional<p2p::IpAddress>> external_address(p2p::Gateway gateway,
                                                                       Clock::time_point until);

struct Granted {
  int code = kNoAnswer;
  std::uint16_t port = 0;  // the external port a successful answer reserved
};

// AddAnyPortMapping for TCP.
boost::asio::awaitable<Granted> add_any_port_mapping(p2p::Gateway gateway,
                                                     std::uint16_t internal_port,
                                                     std::string client, std::string description,
                                                     std::string lease, Clock::time_point until);
// AddPortMapping for TCP.
boost::asio::awaitable<int> add_port_mapping(p2p::Gateway gateway, std::uint16_t external_port,
                                             std::uint16_t internal_port, std::string client,
                                             std::string description, std::string lease,
                                             Clock::time_point until);
// DeletePortMapping for TCP.
boost::asio::awaitable<int> delete_port_mapping(p2p::Gateway gateway, std::uint16_t external_port,
                                                Clock::time_point until);

// Runs `task` to its end on an event loop of the calling thread, for work
// on the blocking pool; it ends by the task's own deadline.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.run();
  return result.get();
}

}  // namespace multiplayer::upnp
