#pragma once
// The AI provider as the HTTPS fake plays it: the model list and a queue of
// scripted chat-completion replies, each one whole JSON body in the
// provider's wire format (no streaming), with the fake's timing knobs. Every
// request is kept with its parsed body.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/https_fake.h"

namespace test_support {

struct AiToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, as the provider sends it
};

// How a scripted reply is delivered.
struct AiDelivery {
  int status = 200;
  std::chrono::milliseconds head_delay{0};
  std::size_t bytes_per_second = 0;
  std::optional<std::size_t> cut_after;  // the body ends early
};

class AiFake {
 public:
  // Answers "/v1/models" and "/v1/chat/completions" on `host` of `https`.
  AiFake(HttpsFake& https, std::string host);

  void set_models(std::vector<std::string> ids);

  // Chat replies, answered in the order they were queued; an empty queue
  // answers 503 with an error body.
  void reply_content(std::string content, AiDelivery delivery = {});
  void reply_tool_calls(std::vector<AiToolCall> calls, AiDelivery delivery = {});
  void reply_refusal(std::string refusal, AiDelivery delivery = {});
  // A provider error body: {"error": {"message", "type", "code", "param"}}.
  void reply_error(int status, std::string message, std::string type = "invalid_request_error");
  // Any body at all: not JSON, oversized, or shaped unlike a reply.
  void reply_raw(std::string body, AiDelivery delivery = {});

  // The bodies of the chat requests so far, parsed.
  std::vector<json::value> chat_requests() const;
  // The Authorization headers of every request so far.
  std::vector<std::string> authorizations() const;

  // The reply bodies the fake writes, for peers that read them.
  static std::string content_body(std::string_view content);
  static std::string tool_calls_body(const std::vector<AiToolCall>& calls);
  static std::string refusal_body(std::string_view refusal);
  static std::string error_body(std::string_view message, std::string_view type);

 private:
  void push(std::string body, AiDelivery delivery);

  HttpsFake& https_;
  std::string host_;
  mutable std::mutex mutex_;
  std::vector<std::string> models_;
  std::deque<FakeRoute> replies_;
  std::vector<json::value> chat_requests_;
  std::vector<std::string> authorizations_;
};

// Runs the provider's official client (tests/support/openai_peer) on `plan`
// (see peer.js there), trusting the test CA; its output, or nothing when it
// failed.
std::optional<std::string> openai_peer(const std::string& plan);

}  // namespace test_support
