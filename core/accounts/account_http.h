#pragma once
// One request of the account code with its body collected up to a cap:
// what every sign-in, token and agent request shares.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_request.h"
#include "core/net/http_transport.h"

namespace accounts {

enum class Body {
  complete,
  too_large,  // it passed the cap; what was read is dropped
  broken,     // it ended in an error
};

struct Reply {
  long status = 0;
  std::string url;  // after redirects
  std::vector<net::Header> headers;
  std::string body;
  Body body_state = Body::complete;
  const std::string* header(std::string_view lower_name) const;
};

// No response head came back: connection, TLS, a time limit, or a redirect
// that a check refused (`refusal` then holds the check's sentence).
struct NoReply {
  std::optional<std::string> refusal;
};

using Outcome = std::expected<Reply, NoReply>;

// Sends `request` through `client`; the body may hold at most `cap` bytes.
boost::asio::awaitable<Outcome> exchange(net::Client client, net::Request request, std::size_t cap);

// A POST of `body` with the given content type.
net::Request post(std::string url, std::string content_type, std::string body);

// The application/x-www-form-urlencoded text of the pairs, in their order.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace accounts
