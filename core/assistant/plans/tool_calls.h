#pragma once
// The read-only tools the assistant's model may call: the fixed tool list
// every request carries, the reading of a call, and the text that answers it.

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace assistant::plans {

inline constexpr std::string_view kToolNotAllowed = "工具不在许可范围";

// The tool list as one fixed JSON text (1,684 bytes of UTF-8).
extern const std::string_view kToolListText;
// The same, parsed, for the request's "tools" member.
const json::value& tool_list();

struct ToolCall {
  std::string name;        // empty when missing or not a text
  json::object arguments;  // empty when missing, not a text or not a JSON object
  json::value id;          // the call's "id", null when absent
};

ToolCall decode_call(const json::value& call);
// An argument's text; a missing or non-text argument is the empty text.
std::string text_argument(const ToolCall& call, std::string_view key);
bool has_text_argument(const ToolCall& call, std::string_view key);

// {"untrusted_file_data": payload} and {"error": message}, compact.
std::string success_output(std::string_view payload);
std::string failure_output(std::string_view message);

// The tool message that answers `call` with `output`.
json::value tool_message(const ToolCall& call, std::string output);

}  // namespace assistant::plans
