/*
 * Runs one HTTP request to its end and sorts the result by how far it got. Without a response head
 * the caller gets NoReply; once a head has arrived it gets a Reply, even if the body then failed,
 * with body_state telling why. The head is captured by a check that runs beside the memory sink,
 * and post and form build what is sent.
 */
#include "core/accounts/account_http.h"

#include <curl/curl.h>

#include "core/net/transfer_run.h"

namespace accounts {
namespace {
constexpr std::string_view kBodyPastCap = "body past its cap";
}

// The comparison is exact, so this relies on stored names being lower case. The first match wins,
// and the pointer lasts only as long as `headers` is unchanged.
const std::string* Reply::header(std::string_view lower_name) const {
  for (const auto& entry : headers)
    if (entry.name == lower_name) return &entry.value;
  return nullptr;
}

boost::asio::awaitable<Outcome> exchange(net::Client client, net::Request request,
                                         std::size_t cap) {
  Reply reply;
  bool head = false;
  net::Source source{std::move(client), std::move(request), {}};
  net::HeadRule record([&](const net::Response& response) -> Result<void> {
    head = true;
    reply.status = response.status;
    reply.url = response.url;
    reply.headers = response.headers;
    return {};
  });
  std::vector<net::Check*> checks{&record};
  net::MemorySink body(cap, kBodyPastCap);
  auto landed = co_await net::run(std::move(source), body, std::move(checks));
  if (!head) {
    NoReply none;
    if (!landed && landed.error().kind == net::Failure::kRefused)
      none.refusal = landed.error().text;
    co_return std::unexpected(std::move(none));
  }
  if (!landed) {
    // Checks and the sink both fail as kRefused; only the sentence given to the sink tells them
    // apart.
    const bool past_cap =
        landed.error().kind == net::Failure::kRefused && landed.error().text == kBodyPastCap;
    reply.body_state = past_cap ? Body::too_large : Body::broken;
  } else {
    reply.body = std::move(body.body());
  }
  co_return reply;
}

net::Request post(std::string url, std::string content_type, std::string body) {
  net::Request request;
  request.method = net::Method::kPost;
  request.url = std::move(url);
  request.headers.push_back("Content-Type: " + content_type);
  request.headers.push_back("Expect:");  // no 100-continue round trip before the body
  request.body = std::move(body);
  return request;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    // Escapes the name, then the value, with '=' after the name: {"a b", "c&d"} gives a%20b=c%26d.
    for (const std::string* part : {&name, &value}) {
      char* escaped = curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size()));
      out += escaped ? escaped : "";
      curl_free(escaped);
      if (part == &name) out.push_back('=');
    }
  }
  return out;
}

}  // namespace accounts
