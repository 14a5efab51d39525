/*
 * Posts one chat request and, as a separate step, takes the text out of a reply body. post_chat
 * gathers the body under a byte limit and turns a failed exchange into one of the caller's
 * sentences. The HTTP status is handed back without being judged, and reply_content never sees it,
 * so weighing it is up to the caller.
 */
#include "core/assistant/provider/chat_exchange.h"

#include <memory>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/net/http_request.h"

namespace assistant::provider {

boost::asio::awaitable<Result<ChatReply>> post_chat(net::Client client, ChatCall call,
                                                    ChatSentences sentences) {
  // The body callback holds its own references to the buffer and the flag, so both last as long as
  // the callback does, wherever the request is moved.
  auto received = std::make_shared<std::string>();
  auto oversize = std::make_shared<bool>(false);
  net::Request request;
  request.method = net::Method::kPost;
  request.url = std::move(call.url);
  request.headers = {"Content-Type: application/json"};
  // A credential header never follows a redirect to another origin, and the
  // provider client follows none at all.
  request.credentials = {"Authorization: Bearer " + call.key};
  request.body = std::move(call.body);
  request.total_limit = call.total_limit;
  request.cancel = call.cancel;
  const std::size_t limit = call.max_reply_bytes;
  request.on_body = [received, oversize, limit](std::string_view piece) -> Result<net::Flow> {
    // Checked before appending, so the buffer never outgrows the limit: with a limit of 10 and 8
    // bytes held, a piece of 2 is taken and a piece of 3 is refused whole.
    if (received->size() + piece.size() > limit) {
      *oversize = true;
      return fail("reply too large");
    }
    received->append(piece);
    return net::Flow::kTaken;
  };
  auto outcome = co_await net::perform(std::move(client), std::move(request));
  if (!outcome) {
    // The order matters: a cancellation wins over the rest, and the size flag is read before
    // after_head, as an oversized reply would otherwise be reported as a broken or unreachable
    // connection.
    if (outcome.error().kind == net::Failure::kCancelled)
      co_return fail(std::string(sentences.cancelled));
    if (*oversize) co_return fail(std::string(sentences.too_large));
    if (!outcome.error().after_head) co_return fail(std::string(sentences.unreachable));
    co_return fail(std::string(sentences.broken));
  }
  co_return ChatReply{outcome->status, std::move(*received)};
}

std::expected<std::string, ContentFault> reply_content(std::string_view body) {
  auto parsed = base::parse(body);
  if (!parsed) return std::unexpected(ContentFault::kNotJson);
  const json::array* choices = json::array_member(*parsed, "choices");
  // Only the first choice is read. Missing or empty choices, a missing message and a content that
  // is not text all end as kNoText.
  const json::value* message =
      choices && !choices->empty() ? json::member(choices->front(), "message") : nullptr;
  auto content = message ? json::text_member(*message, "content") : std::nullopt;
  if (!content) return std::unexpected(ContentFault::kNoText);
  return std::string(*content);
}

}  // namespace assistant::provider
