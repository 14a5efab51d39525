#pragma once
// The frames the core writes to the host, one JSON object each.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/state/result.h"

namespace rpc {

inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kRequestTooLong = "Request exceeds 1 MiB";
inline constexpr int kProtocolVersion = 1;

nlohmann::json ready_frame();
// A success carries "result", a failure "error"; never both.
nlohmann::json response_frame(std::uint64_t id, const Result<nlohmann::json>& outcome);
nlohmann::json event_frame(std::string_view event, const nlohmann::json& payload);
nlohmann::json protocol_error_frame(std::string_view error);

}  // namespace rpc
