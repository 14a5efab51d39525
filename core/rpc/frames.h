#pragma once
// The frames the core writes to the host, one JSON object each, built as the
// finished line: compact UTF-8 with members in ascending byte order of their
// keys at every depth and one line feed at the end. Text that is not UTF-8 is
// written with replacement characters rather than losing the frame.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace rpc {

inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kRequestTooLong = "Request exceeds 1 MiB";
inline constexpr int kProtocolVersion = 1;

std::string ready_frame();
// A success carries "result", a failure "error"; never both.
std::string response_frame(std::uint64_t id, const Result<json::value>& outcome);
std::string event_frame(std::string_view event, const json::value& payload);
std::string protocol_error_frame(std::string_view error);

}  // namespace rpc
