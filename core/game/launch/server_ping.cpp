/*
 * Asks a game server for its status over TCP and turns the reply into a summary object. probe
 * parses the address, then races one exchange against a deadline timer. The exchange resolves the
 * name, connects, sends the request, reads a length-prefixed packet, parses it and hands the JSON
 * to summary; a step that fails ends it with a sentence for the user. Socket, address and start
 * time live in probe and are lent to the exchange by reference, so probe must stay suspended until
 * the race is over.
 */
#include "core/game/launch/server_ping.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_status.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace game::launch {

namespace {

// Failures arrive as an error_code in the result tuple instead of as exceptions, so each step can
// turn them into its own sentence.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Addresses = std::vector<tcp::endpoint>;
using AddressChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Addresses)>;

// Name resolution runs on the blocking pool and reports through a channel, so
// the wait for it can be abandoned at the deadline even when the resolver hangs.
// The channel belongs to the caller's executor, which may end as soon as the
// waiter has its answer: the pool hands the channel back to be released there,
// and holds work on that executor until it has.
asio::awaitable<Result<Addresses>> resolve(const Endpoint& endpoint) {
  auto executor = co_await asio::this_coro::executor;
  // The one slot lets the single try_send below succeed even when nobody is receiving yet.
  auto channel = std::make_shared<AddressChannel>(executor, 1);
  // Host and port are copied, because the lookup may outlive the endpoint it was asked for.
  asio::post(base::blocking_pool(), [channel, work = asio::make_work_guard(executor),
                                     host = endpoint.host, port = endpoint.port]() mutable {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Addresses addresses;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
      for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        tcp::endpoint address;
        // An entry larger than the endpoint's storage is skipped, since the copy below would write
        // past it.
        if (entry->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        addresses.push_back(address);
      }
      ::freeaddrinfo(found);
    }
    channel->try_send(boost::system::error_code(), std::move(addresses));
    asio::post(work.get_executor(), [channel = std::move(channel)] {});
  });
  auto [error, addresses] = co_await channel->async_receive(kNoThrow);
  // A failed lookup sends an empty list, so the user sees the same sentence as for a refused
  // connection.
  if (error || addresses.empty()) co_return fail(std::string(kConnectFailed));
  co_return addresses;
}

// Reads the packet length one byte at a time, so nothing past it is taken.
asio::awaitable<Result<std::size_t>> read_length(tcp::socket& socket) {
  std::uint32_t value = 0;
  for (int index = 0; index < 5; ++index) {
    unsigned char byte = 0;
    auto [error, count] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kNoThrow);
    if (error || count != 1) co_return fail(std::string(kLengthIncomplete));
    // Four bytes supply 28 bits, so the fifth may add just 4: a value of 16 or more would overflow
    // 32 bits or ask for a sixth byte.
    if (index == 4 && byte >= 16) co_return fail(std::string(kLengthVarIntInvalid));
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) break;
  }
  // Two bytes are the least that can hold a packet id and a JSON length. An encoded -1 arrives as
  // 4294967295 and fails the cap, so the buffer allocated from this value stays within 256 KiB.
  if (value < 2 || value > kMaxPacketBytes) co_return fail(std::string(kLengthOutOfRange));
  co_return value;
}

Result<json::value> parse_packet(std::string_view packet) {
  std::size_t position = 0;
  KS_TRY_ASSIGN(std::int32_t id, decode(packet, position));
  if (id != 0) return fail(std::string(kNotJavaStatus));
  KS_TRY_ASSIGN(std::int32_t length, decode(packet, position));
  // A negative length reads as a huge size, as a byte count of the machine would.
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(length));
  // With id 0 and length -1, position is 6 and size is SIZE_MAX, so the sum below would wrap. A
  // length of -1000 passes here and fails the next test instead.
  if (size > SIZE_MAX - position) return fail(std::string(kJsonLengthOverflow));
  if (position + size > packet.size()) return fail(std::string(kJsonLengthIncomplete));

  // The bounded reader: a status nested past its limit is no status.
  auto status = base::parse_tolerant(packet.substr(position, size));
  if (!status) return fail(std::string(kJsonInvalid));
  return std::move(*status);
}

asio::awaitable<Result<json::value>> exchange(tcp::socket& socket, const std::string& address,
                                              const Endpoint& endpoint,
                                              std::chrono::steady_clock::time_point started) {
  KS_CO_TRY_ASSIGN(Addresses addresses, co_await resolve(endpoint));
  auto [connect_error, connected] = co_await asio::async_connect(socket, addresses, kNoThrow);
  if (connect_error) co_return fail(std::string(kConnectFailed));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const std::string request = process::status_request(endpoint.host, endpoint.port);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (write_error || written != request.size()) co_return fail(std::string(kSendFailed));

  KS_CO_TRY_ASSIGN(std::size_t length, co_await read_length(socket));
  std::string packet(length, '\0');
  auto [read_error, count] = co_await asio::async_read(socket, asio::buffer(packet), kNoThrow);
  if (read_error || count != length) co_return fail(std::string(kPacketInterrupted));

  KS_CO_TRY_ASSIGN(json::value status, parse_packet(packet));
  // Counted from the start of probe, so it covers name lookup, connecting, the transfer and
  // parsing, not a bare round trip.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  co_return summary(address, endpoint, status, static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace

// Takes seven bits from each byte, lowest group first: dd c7 01 gives 93 + 71 * 128 + 1 * 16384 =
// 25565. On failure, position stays after the bytes already taken.
Result<std::int32_t> decode(std::string_view buffer, std::size_t& position) {
  std::uint32_t value = 0;
  for (int index = 0;; ++index) {
    if (position >= buffer.size()) return fail(std::string(kDataIncomplete));
    const auto byte = static_cast<unsigned char>(buffer[position++]);
    // A fifth byte must be the last, which also bounds the loop.
    if (index == 4 && (byte & 0x80)) return fail(std::string(kDataLengthInvalid));
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) return static_cast<std::int32_t>(value);
  }
}

asio::awaitable<Result<json::value>> probe(std::string address, std::chrono::milliseconds limit) {
  KS_CO_TRY_ASSIGN(Endpoint target, endpoint(address));
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer deadline(executor, started + limit);
  tcp::socket socket(executor);

  using namespace boost::asio::experimental::awaitable_operators;
  // The first branch to finish cancels the other. A failed exchange counts as finished too,
  // because its failure is a returned value and not an exception, so it does not wait for the
  // deadline.
  auto outcome =
      co_await (exchange(socket, address, target, started) || deadline.async_wait(kNoThrow));
  // The socket closes when it goes out of scope, whichever way this ended.
  if (outcome.index() == 1) co_return fail(std::string(kTimedOut));
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<json::value>> minecraft_server_status(std::string address) {
  co_return co_await probe(std::move(address));
}

}  // namespace game::launch
