#include "core/rpc/frames.h"

#include <charconv>

#include "core/base/json.h"
#include "core/legacy/app_context.h"

namespace rpc {
namespace {

// Members are written in byte order of their keys: the names below are
// placed by hand in that order, and every nested value goes through the
// sorted writer straight into the frame.
void append_id(std::string& out, std::uint64_t id) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
}

}  // namespace

std::string ready_frame() {
  std::string frame =
      "{\"protocol\":" + std::to_string(kProtocolVersion) + ",\"type\":\"ready\",\"version\":";
  frame += json::quoted(legacy::kVersion);
  frame += ",\"windowless\":true}\n";
  return frame;
}

std::string response_frame(std::uint64_t id, const Result<json::value>& outcome) {
  std::string frame;
  if (outcome) {
    frame.reserve(64);
    frame += "{\"id\":";
    append_id(frame, id);
    frame += ",\"result\":";
    json::append_compact(frame, *outcome);
  } else {
    frame += "{\"error\":";
    frame += json::quoted(outcome.error());
    frame += ",\"id\":";
    append_id(frame, id);
  }
  frame += ",\"type\":\"response\"}\n";
  return frame;
}

std::string event_frame(std::string_view event, const json::value& payload) {
  std::string frame = "{\"event\":";
  frame += json::quoted(event);
  frame += ",\"payload\":";
  json::append_compact(frame, payload);
  frame += ",\"type\":\"event\"}\n";
  return frame;
}

std::string protocol_error_frame(std::string_view error) {
  std::string frame = "{\"error\":";
  frame += json::quoted(error);
  frame += ",\"type\":\"protocol-error\"}\n";
  return frame;
}

}  // namespace rpc
