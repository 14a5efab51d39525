#pragma once
// The opening conversation of every assistant request: the fixed system
// text, the recent turns (the page's, or the core's own memory of the last
// exchanges) and the player's request with a snapshot of the launcher.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/state/assistant_records.h"

namespace state {
class AppState;
}

namespace assistant::plans {

inline constexpr std::size_t kMaxHistoryTurns = 6;
inline constexpr std::size_t kMaxTurnCharacters = 800;
inline constexpr std::size_t kMaxPageTurnCharacters = 4000;

// The page's turns that may go to the AI: roles "user", "assistant" and
// "ai" (sent as "assistant"), with some text and at most 4,000 characters,
// each cut to 800 characters; in their order.
std::vector<state::ChatTurn> merge_history(const std::vector<state::ChatTurn>& turns);

// Remembers one answered request (both cut to 800 characters), keeping the
// last six turns.
void remember_exchange(state::AppState& state, std::string_view request, std::string_view message);

// "可信的启动器状态：{context}\n\n玩家请求：{request}".
std::string user_text(const json::value& context, std::string_view request);

// The system message, the chosen turns (the page's when any survive
// merge_history, else the remembered ones; the last six; none that only
// repeats the request) and the user message. Every text but the fixed system
// text is stripped of credential-shaped parts, value by value.
json::array opening_messages(state::AppState& state, const json::value& context,
                             std::string_view request,
                             const std::optional<std::vector<state::ChatTurn>>& page_turns);

}  // namespace assistant::plans
