#pragma once
// One HTTP exchange through a client, on the calling thread: redirects are
// followed by this code, one checked hop at a time, so no request reaches a
// URL the caller has not accepted; the response head and each body piece
// are handed to the caller as they arrive; every wait is bounded and looks at
// the cancel flag at least every 100 ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/http_transport.h"
#include "core/state/result.h"

namespace http {

struct Header {
  std::string name;   // lower case
  std::string value;  // without surrounding white space
};

struct Response {
  long status = 0;
  std::string url;  // the final URL, after redirects
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;  // the exact body length the head declares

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

// A POST sends `body` and never follows a redirect: its 3xx answer is the
// final response, so a form or token is never re-sent somewhere else.
enum class Method { kGet, kHead, kPost };

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only

  // Asked for every redirect target after the client's own rule accepted it;
  // a refusal ends the request with kRefused before the target is contacted.
  std::function<Result<void>(std::string_view next_url)> check_redirect;

  std::optional<std::chrono::milliseconds> head_limit;   // from the start to the final head
  std::optional<std::chrono::milliseconds> piece_limit;  // between body pieces
  std::optional<std::chrono::milliseconds> total_limit;  // the whole exchange
  const std::atomic<bool>* cancel = nullptr;

  // Called once with the final head; a refusal ends the request (kRefused).
  std::function<Result<void>(const Response&)> on_head;
  // Called for every body piece; a refusal ends the request (kRefused).
  std::function<Result<void>(std::string_view piece)> on_body;
};

using Outcome = std::expected<Response, Error>;

// Runs one request to its end.
Outcome perform(const http_transport::Client& client, Request& request);

// Runs several requests at once. After each one ends, `enough` sees its index
// and outcome; when it answers true every request still running is dropped.
// Dropped requests end as kCancelled.
std::vector<Outcome> perform_together(
    const http_transport::Client& client, std::vector<Request>& requests,
    const std::function<bool(std::size_t, const Outcome&)>& enough);

}  // namespace http
