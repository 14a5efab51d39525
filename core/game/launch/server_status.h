#pragma once
// The pages' summary of a server's status answer: its text components
// flattened to plain text, formatting codes removed, bounded everywhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/game/launch/server_address.h"

namespace game::launch {

inline constexpr std::string_view kDefaultTitle = "Minecraft 服务器";
inline constexpr std::string_view kTitleSource = "description_first_line";
inline constexpr std::string_view kStatusNote =
    "标题取自描述首行；玩家样本由服务器决定，不一定是完整名单。不支持禁用状态查询的服务器。未做 "
    "DNS SRV "
    "发现，非默认端口请明确填写。";

// Plain text of a text component at nesting `depth` (the top call uses 0).
std::string text(const json::value& value, int depth);

// The text without each "§" and the character after it.
std::string without_format_codes(std::string_view text);

// The first line that is not blank, or the default title.
std::string title(std::string_view description);

// The answer object of a probe that got `status` in `latency_ms`.
json::value summary(std::string_view address, const Endpoint& endpoint, const json::value& status,
                    std::uint64_t latency_ms);

}  // namespace game::launch
