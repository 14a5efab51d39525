#pragma once
// One chat-completion call to the AI provider: the JSON body posted with the
// key as a bearer credential, the reply read up to a byte limit, and the text
// of the first choice taken out of it. Each caller names its own sentences.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace assistant::provider {

// What a caller says when the exchange goes wrong.
struct ChatSentences {
  std::string_view unreachable;  // no response head: connection, TLS, time-out
  std::string_view too_large;    // the reply outgrew the limit
  std::string_view broken;       // the reply ended in an error after its head
  std::string_view cancelled;    // the cancel flag was set
};

struct ChatCall {
  std::string url;
  std::string key;   // sent as "Authorization: Bearer", only to `url`'s origin
  std::string body;  // the JSON text
  std::size_t max_reply_bytes = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::chrono::milliseconds> total_limit;  // besides the client's own
};

struct ChatReply {
  long status = 0;
  std::string body;
};

// Posts the call through `client` and reads the whole reply, whatever its status.
boost::asio::awaitable<Result<ChatReply>> post_chat(net::Client client, ChatCall call,
                                                    ChatSentences sentences);

enum class ContentFault {
  kNotJson,  // the reply body is no JSON value
  kNoText,   // choices[0].message.content is missing or not a text
};

// The text of the first choice's message in a chat-completion reply.
std::expected<std::string, ContentFault> reply_content(std::string_view body);

}  // namespace assistant::provider
