#include "core/accounts/account_http.h"

#include <curl/curl.h>

#include "core/state/runtime.h"

namespace account_http {
namespace {
constexpr std::string_view kBodyPastCap = "body past its cap";
}

const std::string* Reply::header(std::string_view lower_name) const {
  for (const auto& entry : headers)
    if (entry.name == lower_name) return &entry.value;
  return nullptr;
}

boost::asio::awaitable<Outcome> exchange(http_transport::Client client, http::Request request,
                                         std::size_t cap) {
  return runtime::blocking([client = std::move(client), request = std::move(request), cap]() mutable -> Outcome {
    Reply reply;
    bool head = false;
    request.on_head = [&](const http::Response& response) -> Result<void> {
      head = true;
      reply.status = response.status;
      reply.url = response.url;
      reply.headers = response.headers;
      return {};
    };
    request.on_body = [&](std::string_view piece) -> Result<void> {
      if (reply.body.size() + piece.size() > cap) {
        reply.body_state = Body::too_large;
        return fail(std::string(kBodyPastCap));
      }
      reply.body.append(piece);
      return {};
    };
    auto outcome = http::perform(client, request);
    if (!head) {
      NoReply none;
      if (!outcome && outcome.error().kind == http::Failure::kRefused) none.refusal = outcome.error().text;
      return std::unexpected(std::move(none));
    }
    if (reply.body_state == Body::too_large) {
      reply.body.clear();
    } else if (!outcome) {
      reply.body_state = Body::broken;
      reply.body.clear();
    }
    return reply;
  });
}

http::Request post(std::string url, std::string content_type, std::string body) {
  http::Request request;
  request.method = http::Method::kPost;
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
    for (const std::string* part : {&name, &value}) {
      char* escaped = curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size()));
      out += escaped ? escaped : "";
      curl_free(escaped);
      if (part == &name) out.push_back('=');
    }
  }
  return out;
}

}  // namespace account_http
