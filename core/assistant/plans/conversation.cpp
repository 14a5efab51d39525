/*
 * Builds the message list for an assistant request and keeps the short memory of earlier
 * exchanges. opening_messages takes the page's turns through merge_history, falls back to the
 * history held in the app state, and wraps the result between the system text and the player's
 * request. remember_exchange writes that same history, and both sides reach it through its lock.
 */
#include "core/assistant/plans/conversation.h"

#include "core/assistant/automation/credential_redaction.h"
#include "core/assistant/plans/assistant_prompt.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"

namespace assistant::plans {

using automation::redact_credentials;
namespace {

std::string first(std::string_view text, std::size_t characters) {
  return std::string(base::utf8::take(text, characters));
}

// Returns a copy, so the lock is released before the messages are built. A lock that cannot be had
// counts as no history.
std::vector<state::ChatTurn> remembered(state::AppState& state) {
  auto history = state.chat_history.lock();
  if (!history) return {};
  return **history;
}

}  // namespace

std::vector<state::ChatTurn> merge_history(const std::vector<state::ChatTurn>& turns) {
  std::vector<state::ChatTurn> kept;
  for (const state::ChatTurn& turn : turns) {
    if (turn.role != "user" && turn.role != "assistant" && turn.role != "ai") continue;
    if (base::utf8::trim(turn.content).empty()) continue;
    // The length is tested before the cut: a turn of 4,001 characters is dropped whole, while one
    // of 4,000 is kept as its first 800.
    if (base::utf8::length(turn.content) > kMaxPageTurnCharacters) continue;
    kept.push_back({turn.role == "ai" ? std::string("assistant") : turn.role,
                    first(turn.content, kMaxTurnCharacters)});
  }
  return kept;
}

void remember_exchange(state::AppState& state, std::string_view request, std::string_view message) {
  auto history = state.chat_history.lock();
  if (!history) return;
  auto& turns = **history;
  turns.push_back({"user", first(request, kMaxTurnCharacters)});
  turns.push_back({"assistant", first(message, kMaxTurnCharacters)});
  // Two turns are added at a time, so a full history of 6 grows to 8 and loses its oldest two.
  if (turns.size() > kMaxHistoryTurns)
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kMaxHistoryTurns));
}

std::string user_text(const json::value& context, std::string_view request) {
  std::string text = "可信的启动器状态：";
  text += json::compact(context);
  text += "\n\n玩家请求：";
  text += request;
  return text;
}

json::array opening_messages(state::AppState& state, const json::value& context,
                             std::string_view request,
                             const std::optional<std::vector<state::ChatTurn>>& page_turns) {
  std::vector<state::ChatTurn> turns;
  if (page_turns) turns = merge_history(*page_turns);
  if (turns.empty()) turns = remembered(state);
  if (turns.size() > kMaxHistoryTurns)
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kMaxHistoryTurns));

  const std::string_view asked = base::utf8::trim(request);
  json::array messages;
  messages.push_back(json::object{{"content", kAssistantPrompt}, {"role", "system"}});
  for (const state::ChatTurn& turn : turns) {
    // Compared trimmed and before redaction. The cut to six has already happened, so a skipped
    // turn is not replaced by an older one.
    if (turn.role == "user" && base::utf8::trim(turn.content) == asked) continue;
    messages.push_back(
        json::object{{"content", redact_credentials(turn.content)}, {"role", turn.role}});
  }
  messages.push_back(json::object{
      {"content", user_text(automation::redact_values(context), redact_credentials(request))},
      {"role", "user"}});
  return messages;
}

}  // namespace assistant::plans
