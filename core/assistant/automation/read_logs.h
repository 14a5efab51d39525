#pragma once
// The log view's source: the tail of an instance's game log.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::automation {

inline constexpr std::string_view kNoGameLog = "这个实例还没有运行日志。";
// The most the log view shows: the newest part of a long log.
inline constexpr std::size_t kLogTailBytes = 65536;

// The last kLogTailBytes of "logs/{id}.log" as text, invalid UTF-8 replaced
// (a cut through a character shows as one replacement character).
Result<std::string> read_logs(state::AppState& state, std::string id);

}  // namespace assistant::automation
