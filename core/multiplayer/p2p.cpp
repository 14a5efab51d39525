#include "core/multiplayer/p2p.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <tuple>
#include <vector>

#include "core/base/async_semaphore.h"
#include "core/base/pacing.h"
#include "core/base/stop_signal.h"
#include "core/net/listening.h"
#include "relay/clock.h"

namespace multiplayer::p2p {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<unsigned char, kAnswerBytes> answer_for(const Key& key, const unsigned char* hello) {
  std::array<unsigned char, kAnswerBytes> answer{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), hello, kHelloBytes, answer.data(),
       &length);
  return answer;
}

asio::awaitable<Result<>> host_side(tcp::socket& connection, const Key& key) {
  std::array<unsigned char, kHelloBytes> hello{};
  std::copy(kMagic.begin(), kMagic.end(), hello.begin());
  // Fresh bytes from the system's generator, all 256 bits of them.
  if (RAND_bytes(hello.data() + kMagic.size(), static_cast<int>(hello.size() - kMagic.size())) != 1)
    co_return refuse(kHelloNotSent);
  auto [write_error, written] =
      co_await asio::async_write(connection, asio::buffer(hello), kNoThrow);
  if (write_error) co_return refuse(kHelloNotSent);
  std::array<unsigned char, kAnswerBytes> answer{};
  auto [read_error, read] = co_await asio::async_read(connection, asio::buffer(answer), kNoThrow);
  if (read_error) co_return refuse(kNoAnswer);
  const auto expected = answer_for(key, hello.data());
  if (CRYPTO_memcmp(expected.data(), answer.data(), answer.size()) != 0)
    co_return refuse(kWrongAnswer);
  co_return Result<>{};
}

asio::awaitable<Result<>> joiner_side(tcp::socket& connection, const Key& key) {
  std::array<unsigned char, kHelloBytes> hello{};
  auto [read_error, read] = co_await asio::async_read(connection, asio::buffer(hello), kNoThrow);
  if (read_error) co_return refuse(kNoHello);
  if (!std::equal(kMagic.begin(), kMagic.end(), hello.begin())) co_return refuse(kNotAnEntrance);
  const auto answer = answer_for(key, hello.data());
  auto [write_error, written] =
      co_await asio::async_write(connection, asio::buffer(answer), kNoThrow);
  if (write_error) co_return refuse(kAnswerNotSent);
  unsigned char verdict = 0;
  auto [verdict_error, got] =
      co_await asio::async_read(connection, asio::buffer(&verdict, 1), kNoThrow);
  if (verdict_error) co_return refuse(kNoVerdict);
  if (verdict != kGameReady) co_return refuse(kGameNotReady);
  co_return Result<>{};
}

struct PipeState {
  tcp::socket* sides[2];
  bool failed = false;
};

// Chunks one direction copies in a row before it lets the other direction
// and the other connections on its executor run.
constexpr int kChunksPerTurn = 16;

// Both sockets are in non-blocking mode: a chunk that is already there is
// read and passed on at once, and the loop waits for readiness only when a
// read or a write would block (a hand-off to the executor for every chunk
// was a large share of the work).
//
// A full buffer says more bytes are waiting, so its chunk goes out with
// MSG_MORE and the next ones join it in full-sized segments instead of one
// segment per 16 KiB. Nothing is held back once the source has no more for
// now: before waiting or giving up its turn, the loop pushes what it holds.
asio::awaitable<void> copy(PipeState& state, int from) {
  tcp::socket& source = *state.sides[from];
  tcp::socket& target = *state.sides[1 - from];
  std::vector<char> buffer(multiplayer::p2p::kPipeBufferBytes);
  boost::system::error_code ignored;
  bool held = false;  // bytes sent with MSG_MORE may wait in the target's queue
  auto push = [&] {
    if (held) target.set_option(tcp::no_delay(true), ignored);  // sends what waits
    held = false;
  };
  int chunks = 0;
  for (;;) {
    boost::system::error_code read_error;
    const std::size_t size = source.read_some(asio::buffer(buffer), read_error);
    if (read_error == asio::error::would_block) {
      push();
      chunks = 0;
      auto [wait_error] = co_await source.async_wait(tcp::socket::wait_read, kNoThrow);
      if (!wait_error) continue;
    } else if (read_error == asio::error::eof) {
      target.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    } else if (!read_error) {
      const int more = size == buffer.size() ? MSG_MORE : 0;
      boost::system::error_code write_error;
      for (std::size_t written = 0; written < size && !write_error;) {
        written +=
            target.send(asio::buffer(buffer.data() + written, size - written), more, write_error);
        if (write_error == asio::error::would_block) {
          push();
          chunks = 0;
          std::tie(write_error) = co_await target.async_wait(tcp::socket::wait_write, kNoThrow);
        }
      }
      held = held || more;
      if (!write_error) {
        if (++chunks == kChunksPerTurn) {
          push();
          chunks = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }
    }
    // An error ends both directions: the other one may be waiting to read,
    // or about to.
    if (!state.failed) {
      state.failed = true;
      state.sides[0]->close(ignored);
      state.sides[1]->close(ignored);
    }
    co_return;
  }
}

}  // namespace

Result<Key> key(std::string_view token) {
  Key key{};
  if (token.size() != key.size() * 2) return refuse(kBadKey);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_value(token[2 * i]);
    const int low = hex_value(token[2 * i + 1]);
    if (high < 0 || low < 0) return refuse(kBadKey);
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

asio::awaitable<Result<>> authenticate(tcp::socket& connection, const Key& key, bool host) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, base::paced(multiplayer::p2p::kHandshake));
  // Named first: g++ 12 mishandles a conditional's temporary awaited in place.
  asio::awaitable<Result<>> exchange =
      host ? host_side(connection, key) : joiner_side(connection, key);
  auto outcome = co_await (std::move(exchange) || deadline.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return refuse(kHandshakeTimedOut);
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<tcp::socket>> connect(const Invite& invite) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket connection(executor);
  auto open = [&]() -> asio::awaitable<bool> {
    tcp::resolver resolver(executor);
    auto [resolve_error, addresses] =
        co_await resolver.async_resolve(invite.host, std::to_string(invite.port), kNoThrow);
    if (resolve_error) co_return false;
    auto [connect_error, reached] = co_await asio::async_connect(connection, addresses, kNoThrow);
    co_return !connect_error;
  };
  asio::steady_timer deadline(executor, base::paced(multiplayer::p2p::kConnect));
  auto outcome = co_await (open() || deadline.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return refuse(kConnectTimedOut);
  if (!std::get<0>(outcome)) co_return refuse(kUnreachable);
  boost::system::error_code ignored;
  connection.set_option(tcp::no_delay(true), ignored);
  KS_CO_TRY_ASSIGN(const Key shared, key(invite.token));
  KS_CO_TRY(co_await authenticate(connection, shared, false));
  co_return std::move(connection);
}

asio::awaitable<void> pipe(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.set_option(tcp::no_delay(true), ignored);
  b.set_option(tcp::no_delay(true), ignored);
  a.non_blocking(true, ignored);
  b.non_blocking(true, ignored);
  PipeState state{{&a, &b}};
  co_await (copy(state, 0) && copy(state, 1));
  for (tcp::socket* side : state.sides) {
    side->shutdown(tcp::socket::shutdown_send, ignored);
    side->close(ignored);
  }
}

namespace {

asio::awaitable<void> joiner_connection(Invite invite, tcp::socket game,
                                        base::AsyncSemaphore::Permit permit,
                                        std::shared_ptr<base::AsyncSemaphore> permits) {
  (void)permits;  // outlives `permit`, which gives back to it
  auto host = co_await connect(invite);
  if (!host) co_return;  // `game` closes as the task ends
  co_await pipe(game, *host);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, Invite invite,
                                  std::shared_ptr<base::AsyncSemaphore> permits,
                                  std::shared_ptr<base::RunningLink> link) {
  auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<base::StopSignal>(executor);
  base::OnTaskEnd end{[&] {
    connections->stop();
    link->ended();
  }};
  std::function<bool()> unexpired = [&] { return relay::now() < invite.expires; };
  std::function<void(tcp::socket)> accepted = [&](tcp::socket game) {
    auto permit = permits->try_acquire();
    if (!permit.owns()) return;  // closed as `game` goes
    base::spawn_until_stopped(
        executor, joiner_connection(invite, std::move(game), std::move(permit), permits),
        connections);
  };
  co_await net::accept_each(listener, base::paced(multiplayer::p2p::kExpiryCheck),
                            std::move(unexpired), std::move(accepted));
}

}  // namespace

asio::awaitable<Result<Joined>> join(Invite invite) {
  {
    // One connection first, so that a bad code or an unreachable host is
    // reported now rather than when the game connects.
    KS_CO_TRY_ASSIGN(tcp::socket test, co_await connect(invite));
  }
  auto link =
      std::make_shared<base::RunningLink>(asio::make_strand(co_await asio::this_coro::executor));
  tcp::acceptor listener(link->executor);
  if (net::listen_on(listener, {asio::ip::address_v4::loopback(), 0}))
    co_return refuse(kNoEntrance);
  boost::system::error_code error;
  const tcp::endpoint bound = listener.local_endpoint(error);
  if (error) co_return refuse(kNoEntranceAddress);

  auto permits = std::make_shared<base::AsyncSemaphore>(multiplayer::p2p::kJoinConnections);
  std::string address = "127.0.0.1:" + std::to_string(bound.port());
  base::spawn_until_stopped(link->executor, accept_loop(std::move(listener), invite, permits, link),
                            link->stop);
  co_return Joined{std::move(address), Running(std::move(invite), std::move(link))};
}

}  // namespace multiplayer::p2p
