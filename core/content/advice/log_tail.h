#pragma once
// The end of a log file as the assistant may see it: at most its last 8 KiB,
// as text, with credentials filtered out.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace content::advice {

inline constexpr std::string_view kLogUnreadable = "无法读取实例日志";
inline constexpr std::size_t kTailBytes = 8'192;
inline constexpr std::uintmax_t kTailOnlyAbove = 16'384;

// {file, modified, tail_only, text} of the log at `path`, labelled `label`.
Result<json::value> tail(const std::filesystem::path& path, std::string_view label);

// `text` with the game's session tokens and every credential the
// assistant's filter knows replaced by its marker.
std::string filtered_log_text(std::string_view text);

}  // namespace content::advice
