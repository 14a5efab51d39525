#pragma once
// One request line of the host: {"id","command","arguments"} or
// [id, command, arguments].

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace rpc {

struct Request {
  std::uint64_t id = 0;
  std::string command;
  json::value arguments;  // null when the request carried none
};

// Fails with "Invalid request" for anything but one well-formed request.
Result<Request> parse_request(std::string_view line);

}  // namespace rpc
