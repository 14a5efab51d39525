/*
 * Plays a chat-completion provider on one host of the HTTPS fake. A test queues replies through
 * the reply methods, which build a JSON body and hand it to push; the chat handler then takes one
 * from the front of the queue for each request. Both handlers note the Authorization header, and
 * the chat handler also keeps the body, for the test to read back afterwards. One mutex guards the
 * models, the queue and these records, as handlers and test may touch them at the same time. A
 * separate function runs a Node client against a plan.
 */
#include "tests/support/ai_fake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "core/base/strict_json.h"
#include "tests/support/tool_run.h"

namespace test_support {
namespace {

// The total is the sum of the other two, 42 + 314 = 356, so a reader that checks it finds the
// counts consistent.
json::value usage() {
  return json::object{{"completion_tokens", 42}, {"prompt_tokens", 314}, {"total_tokens", 356}};
}

// Wraps a message as the single choice of a reply. The id, time and model are fixed, so equal
// messages give equal bodies.
std::string completion(json::value message, std::string_view finish_reason) {
  return json::compact(
      json::object{{"choices", json::array{json::object{{"finish_reason", finish_reason},
                                                        {"index", 0},
                                                        {"logprobs", nullptr},
                                                        {"message", std::move(message)}}}},
                   {"created", 1'767'225'600},
                   {"id", "chatcmpl-fake"},
                   {"model", "fake-model"},
                   {"object", "chat.completion"},
                   {"usage", usage()}});
}

FakeRoute delivered(std::string body, const AiDelivery& delivery) {
  FakeRoute route;
  route.status = delivery.status;
  route.body = std::move(body);
  route.content_type = "application/json";
  route.head_delay = delivery.head_delay;
  route.bytes_per_second = delivery.bytes_per_second;
  route.cut_after = delivery.cut_after;
  return route;
}

}  // namespace

// Both handlers capture this, so the object must stay alive and in place while requests can still
// arrive.
AiFake::AiFake(HttpsFake& https, std::string host) : https_(https), host_(std::move(host)) {
  https_.respond(host_, "/v1/models", [this](const LoggedRequest& request) {
    std::lock_guard lock(mutex_);
    authorizations_.push_back(request.authorization);
    json::array data;
    for (const std::string& id : models_)
      data.push_back(json::object{
          {"created", 1'767'225'600}, {"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    FakeRoute route;
    route.body = json::compact(json::object{{"data", std::move(data)}, {"object", "list"}});
    route.content_type = "application/json";
    return route;
  });
  https_.respond(host_, "/v1/chat/completions", [this](const LoggedRequest& request) {
    std::lock_guard lock(mutex_);
    authorizations_.push_back(request.authorization);
    auto parsed = base::parse(request.body);
    // A body that does not parse is kept as a JSON string of its raw text, so the list still has
    // one entry per chat request.
    chat_requests_.push_back(parsed ? std::move(*parsed) : json::value(request.body));
    // The request has been recorded by now, so a test that queued too few replies can still see
    // what was asked.
    if (replies_.empty()) {
      FakeRoute route;
      route.status = 503;
      route.body = error_body("no scripted reply", "server_error");
      route.content_type = "application/json";
      return route;
    }
    FakeRoute route = std::move(replies_.front());
    replies_.pop_front();
    return route;
  });
}

void AiFake::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

// Takes the mutex itself and std::mutex is not recursive, so callers must not hold it. The reply
// methods build their bodies before the call.
void AiFake::push(std::string body, AiDelivery delivery) {
  std::lock_guard lock(mutex_);
  replies_.push_back(delivered(std::move(body), delivery));
}

void AiFake::reply_content(std::string content, AiDelivery delivery) {
  push(content_body(content), delivery);
}
void AiFake::reply_tool_calls(std::vector<AiToolCall> calls, AiDelivery delivery) {
  push(tool_calls_body(calls), delivery);
}
void AiFake::reply_refusal(std::string refusal, AiDelivery delivery) {
  push(refusal_body(refusal), delivery);
}
// Just the status is set; the delivery's other fields keep their defaults, so an error comes
// without delay, speed limit or cut.
void AiFake::reply_error(int status, std::string message, std::string type) {
  push(error_body(message, type), {.status = status});
}
// The body goes out as given, but delivered still labels it application/json.
void AiFake::reply_raw(std::string body, AiDelivery delivery) {
  push(std::move(body), delivery);
}

std::vector<json::value> AiFake::chat_requests() const {
  std::lock_guard lock(mutex_);
  return chat_requests_;
}
std::vector<std::string> AiFake::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::string AiFake::content_body(std::string_view content) {
  return completion(json::object{{"content", content}, {"refusal", nullptr}, {"role", "assistant"}},
                    "stop");
}

// The arguments stay a string of JSON text inside the JSON, not a nested object, so a reader has
// to parse them a second time.
std::string AiFake::tool_calls_body(const std::vector<AiToolCall>& calls) {
  json::array list;
  for (const AiToolCall& call : calls)
    list.push_back(
        json::object{{"function", json::object{{"arguments", call.arguments}, {"name", call.name}}},
                     {"id", call.id},
                     {"type", "function"}});
  return completion(json::object{{"content", nullptr},
                                 {"refusal", nullptr},
                                 {"role", "assistant"},
                                 {"tool_calls", std::move(list)}},
                    "tool_calls");
}

// The finish reason is "stop", as for plain content; a refusal is told apart by its null content
// and filled refusal field.
std::string AiFake::refusal_body(std::string_view refusal) {
  return completion(json::object{{"content", nullptr}, {"refusal", refusal}, {"role", "assistant"}},
                    "stop");
}

std::string AiFake::error_body(std::string_view message, std::string_view type) {
  return json::compact(json::object{
      {"error",
       json::object{{"code", nullptr}, {"message", message}, {"param", nullptr}, {"type", type}}}});
}

std::optional<std::string> openai_peer(const std::string& plan) {
  const std::filesystem::path peer = std::filesystem::path(KESTROVE_OPENAI_PEER_DIR) / "peer.js";
  // Node reads NODE_EXTRA_CA_CERTS once, when it starts, so env sets it before node runs; env also
  // finds node through PATH.
  ToolRun run = run_tool(
      {"/usr/bin/env", "NODE_EXTRA_CA_CERTS=" + test_ca_file().string(), "node", peer.string()},
      plan);
  if (run.status != 0) {
    // ADD_FAILURE marks the test failed but lets it go on, so the caller must still handle the
    // empty result.
    ADD_FAILURE() << "openai peer: " << run.errors;
    return std::nullopt;
  }
  return run.output;
}

}  // namespace test_support
