#include "core/rpc/frames.h"

#include <nlohmann/json.hpp>

#include "core/legacy/app_context.h"

namespace rpc {

using nlohmann::json;

json ready_frame() {
  return {{"protocol", kProtocolVersion},
          {"type", "ready"},
          {"version", app_context::kVersion},
          {"windowless", true}};
}

json response_frame(std::uint64_t id, const Result<json>& outcome) {
  json frame = {{"id", id}, {"type", "response"}};
  if (outcome)
    frame["result"] = *outcome;
  else
    frame["error"] = outcome.error();
  return frame;
}

json event_frame(std::string_view event, const json& payload) {
  return {{"event", event}, {"payload", payload}, {"type", "event"}};
}

json protocol_error_frame(std::string_view error) {
  return {{"error", error}, {"type", "protocol-error"}};
}

}  // namespace rpc
