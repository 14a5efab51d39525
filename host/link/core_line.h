#pragma once
// One line the core wrote, decoded: its kind and the members the client
// reads, with the result and payload kept as the exact JSON text the core
// sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::link {

struct response {
  std::string type;
  std::uint64_t id = 0;
  std::string event;
  std::string_view result;   // raw JSON inside the line; empty when absent
  std::string_view payload;  // raw JSON inside the line; empty when absent
  // "error" as text; `has_error` also when it is there but not text.
  std::optional<std::string> error;
  bool has_error = false;
};

// Nothing for a line that is not a JSON object of that shape. The views point
// into `line`.
std::optional<response> decode_line(std::string_view line);

}  // namespace host::link
