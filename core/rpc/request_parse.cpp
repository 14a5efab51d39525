#include "core/rpc/request_parse.h"

#include "core/rpc/frames.h"
#include "core/state/strict_json.h"

namespace rpc {
namespace {

using nlohmann::json;

Result<Request> invalid() {
  return fail(std::string(kInvalidRequest));
}

// The id is echoed, never interpreted: only a plain non-negative integer
// (no sign, fraction or exponent) that fits 64 bits is one.
Result<Request> from_parts(const json* id, const json* command, json* arguments) {
  if (!id || !command || !id->is_number_unsigned() || !command->is_string()) return invalid();
  Request request;
  request.id = id->get<std::uint64_t>();
  request.command = command->get<std::string>();
  if (arguments) request.arguments = std::move(*arguments);
  return request;
}

json* member(json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  auto value = json_strict::parse(line);
  if (!value) return invalid();
  if (value->is_object())
    return from_parts(member(*value, "id"), member(*value, "command"), member(*value, "arguments"));
  if (value->is_array() && (value->size() == 2 || value->size() == 3))
    return from_parts(&(*value)[0], &(*value)[1], value->size() == 3 ? &(*value)[2] : nullptr);
  return invalid();
}

}  // namespace rpc
