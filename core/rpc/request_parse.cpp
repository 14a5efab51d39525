#include "core/rpc/request_parse.h"

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/rpc/frames.h"

namespace rpc {
namespace {

Result<Request> invalid() {
  return fail(std::string(kInvalidRequest));
}

// Where `position` lies in `text`, in bytes.
std::size_t byte_offset(std::string_view text, base::Position position) {
  std::size_t offset = 0;
  for (std::size_t line = 1; line < position.line && offset < text.size(); ++offset)
    if (text[offset] == '\n') ++line;
  for (std::size_t column = 1; offset < text.size(); ++offset) {
    if ((static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) continue;
    if (column++ == position.column) break;
  }
  return offset;
}

// The reader keeps "-0" as the integer 0, so a zero id is looked up once
// more in the text to see whether it was written with a sign.
bool signed_zero_id(std::string_view line) {
  if (line.find('-') == std::string_view::npos) return false;
  auto document = base::Document::parse(line);
  if (!document) return false;
  const json::value& root = document->root();
  const json::value* id = json::member(root, "id");
  if (const json::array* parts = root.if_array(); parts && !parts->empty()) id = &(*parts)[0];
  if (!id) return false;
  auto position = document->position(*id);
  if (!position) return false;
  const std::size_t offset = byte_offset(line, *position);
  return offset < line.size() && line[offset] == '-';
}

// The id is echoed, never interpreted: only a plain non-negative integer
// (no sign, fraction or exponent) that fits 64 bits is one.
Result<Request> from_parts(std::string_view line, const json::value* id, const json::value* command,
                           json::value* arguments) {
  if (!id || !command) return invalid();
  auto number = json::as_uint(*id);
  auto name = json::as_text(*command);
  if (!number || !name) return invalid();
  if (*number == 0 && signed_zero_id(line)) return invalid();
  Request request;
  request.id = *number;
  request.command = *name;
  if (arguments) request.arguments = std::move(*arguments);
  return request;
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  auto value = base::parse(line);
  if (!value) return invalid();
  if (value->is_object())
    return from_parts(line, json::member(*value, "id"), json::member(*value, "command"),
                      json::member(*value, "arguments"));
  if (auto* parts = value->if_array(); parts && (parts->size() == 2 || parts->size() == 3))
    return from_parts(line, &(*parts)[0], &(*parts)[1],
                      parts->size() == 3 ? &(*parts)[2] : nullptr);
  return invalid();
}

}  // namespace rpc
