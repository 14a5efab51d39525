#pragma once
// One HTTP exchange through a client, as a task of the event loop: the
// transfer runs on the HTTP engine's curl multi handle, on the engine's own
// loop, and holds no thread of its own while it waits. Redirects are
// followed by this code, one checked hop at a time, so no request reaches a
// URL the caller has not accepted and no credential travels to another
// origin; the response head and each body piece are handed to the caller as
// they arrive; every wait is bounded and looks at the cancel flag at least
// every 100 ms.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace net {

struct Header {
  std::string name;   // lower case
  std::string value;  // without surrounding white space
};

struct Response {
  long status = 0;
  std::string url;  // the final URL, after redirects
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;  // the exact body length the head declares
  // It came over a connection that carries many requests at once (HTTP/2
  // or later), so further requests to its origin need no connection of
  // their own.
  bool multiplexed = false;

  // The first value of a header, by its lower-case name.
  const std::string* header(std::string_view lower_name) const;
};

enum class Failure {
  kRefused,      // a check of the caller refused (its sentence is the text)
  kCancelled,    // the cancel flag was set
  kNoResponse,   // no response head: connection, TLS, redirect rule of the client
  kHeadTimeout,  // the head did not come within the head limit
  kStalled,      // no body piece within the piece limit
  kBroken,       // the body ended in an error
  kTimedOut,     // the overall limit of the request or of the client ran out
};

struct Error {
  Failure kind = Failure::kNoResponse;
  std::string text;
  bool after_head = false;  // the final response head had arrived
};

enum class Method { kGet, kHead, kPost };

// What a body consumer did with a piece.
enum class Flow {
  kTaken,
  kFull,  // not taken: the transfer pauses and offers the same piece again once the valve opens
};

// Lets a body consumer that answered kFull restart its transfer, from any thread.
class Valve {
 public:
  void open();

  // The engine's side: what `open` does while the transfer runs.
  void connect(std::function<void()> wake);
  void disconnect();

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Headers that identify the caller, sent like the others but dropped at the
  // first hop to another origin; "Authorization" and "Cookie" are treated so
  // wherever they stand. A request that carries any follows only https hops.
  std::vector<std::string> credentials;
  std::string body;  // POST only

  // Asked for every redirect target after the client's own rules accepted it;
  // a refusal ends the request with kRefused before the target is contacted.
  std::function<Result<void>(std::string_view next_url)> check_redirect;

  std::optional<std::chrono::milliseconds> head_limit;   // from the start to the final head
  std::optional<std::chrono::milliseconds> piece_limit;  // between body pieces
  std::optional<std::chrono::milliseconds> total_limit;  // the whole exchange
  const std::atomic<bool>* cancel = nullptr;
  // The body's size when the caller knows it (0: unknown); only a hint, for
  // the receive buffer.
  std::uint64_t size_hint = 0;

  // Called once with the final head; a refusal ends the request (kRefused).
  std::function<Result<void>(const Response&)> on_head;
  // Called for every body piece on the HTTP engine's loop; a refusal ends the request (kRefused).
  std::function<Result<Flow>(std::string_view piece)> on_body;
  // Needed by an `on_body` that may answer kFull.
  std::shared_ptr<Valve> valve;
  // A device of the local network, such as the UPnP gateway: test builds
  // reach it where its URL says, past the test endpoints that stand in for
  // the services.
  bool local_device = false;
};

using Outcome = std::expected<Response, Error>;

// Runs one request to its end on the curl multi handle of the awaiting
// task's execution context.
boost::asio::awaitable<Outcome> perform(net::Client client, Request request);

}  // namespace net
