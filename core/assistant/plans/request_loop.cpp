/*
 * Turns a player's request into a checked plan by talking to the AI provider. ask_assistant guards
 * the entry and claims the request id, then ask_inner builds the conversation, exchanges messages
 * and serves tool calls until a reply comes without them. That reply's content is stripped of its
 * fence, parsed, read into actions, tied to instances the player named and validated before a plan
 * is stored and the exchange remembered. Database locks are taken for short copies and released
 * before the provider is awaited. A failure at any of these steps returns a sentence and stores no
 * plan.
 */
#include "core/assistant/plans/request_loop.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/assistant/plans/conversation.h"
#include "core/assistant/plans/launcher_context.h"
#include "core/assistant/plans/plan_validation.h"
#include "core/assistant/plans/read_only_tools.h"
#include "core/assistant/plans/tool_calls.h"
#include "core/assistant/provider/chat_exchange.h"
#include "core/assistant/provider/free_ai_key.h"
#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_check.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/net/connectivity.h"
#include "core/net/http_messages.h"
#include "core/state/app_state.h"

namespace assistant::plans {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
// Limits one provider call, not the whole request: five exchanges may take up to 600 seconds, with
// the time of the tools on top.
constexpr std::chrono::seconds kExchangeLimit{120};
// Cycles count from 0, so this is 4: cycles 0 to 3 may serve tool calls and the fifth exchange has
// to bring the answer.
constexpr std::size_t kLastCycle = kMaxRequests - 1;

// The fields of an action in their order, for an action written as an array.
constexpr std::array<std::string_view, 14> kActionFields = {
    "kind", "read_paths", "instance_id", "name", "version",  "loader",       "memory_mb",
    "path", "content",    "runtime",     "code", "elevated", "content_kind", "project"};

// Kinds whose instance must be one the player named.
constexpr std::string_view kInstanceKinds[] = {
    "launch",       "rename",        "memory",          "archive",         "open_folder",
    "backup_world", "diagnose_mods", "install_content", "open_multiplayer"};

// An array is read by position: ["open_cloud"] becomes {"kind":"open_cloud"}, and a third value
// would be the instance_id. So the order of kActionFields is part of what the model may send. The
// size check keeps the index inside that table, and an empty array is refused for having no kind.
// The word "fields" does not reach the player, since actions_from puts its own sentence in place
// of any error.
Result<state::Action> action_from(const json::value& value) {
  if (const json::array* values = value.if_array()) {
    if (values->empty() || values->size() > kActionFields.size()) return fail("fields");
    json::object fields;
    for (std::size_t i = 0; i < values->size(); ++i) fields[kActionFields[i]] = (*values)[i];
    return state::read_action(fields);
  }
  return state::read_action(value);
}

// One unreadable action refuses the whole list, so a plan is never cut down to the part that could
// be read. An unsupported kind is not caught here but later in validate_plan, with a sentence that
// names it.
Result<std::vector<state::Action>> actions_from(const json::value& answer) {
  const json::array* items = json::array_member(answer, "actions");
  if (!items) return fail(std::string(kPlanFieldsWrong));
  std::vector<state::Action> actions;
  actions.reserve(items->size());
  for (const json::value& item : *items) {
    auto action = action_from(item);
    if (!action) return fail(std::string(kPlanFieldsWrong));
    actions.push_back(std::move(*action));
  }
  return actions;
}

// Whether the request names the instance: its id, its name in any case, or
// a version no other instance has.
bool named(std::string_view request, std::string_view lowered, const state::Instance& instance,
           const std::vector<state::Instance>& instances) {
  // The id has to appear in its exact case; the name is compared in lower case on both sides.
  if (request.find(instance.id) != std::string_view::npos) return true;
  if (lowered.find(base::utf8::lower(instance.name)) != std::string_view::npos) return true;
  if (instance.version.empty() || request.find(instance.version) == std::string_view::npos)
    return false;
  // The count includes the instance itself, so 1 means that no other has this version. With two
  // instances on 1.20.1, a request for "1.20.1" gives 2 and names neither.
  return std::count_if(instances.begin(), instances.end(), [&](const state::Instance& other) {
           return other.version == instance.version;
         }) == 1;
}

// Replaces an instance id the model chose with "selected" unless the player's own words point to
// that instance, so the model cannot pick a target by itself. An absent id and an id that no
// instance has end up as "selected" too. Kinds outside kInstanceKinds keep what they came with.
Result<void> normalise_instances(state::AppState& state, std::string_view request,
                                 std::vector<state::Action>& actions) {
  // Held to the end of the function, because `instances` refers into the locked database.
  auto db = state.database.lock();
  if (!db) return fail("实例列表读取失败");
  const std::vector<state::Instance>& instances = (*db)->instances;
  const std::string lowered = base::utf8::lower(request);
  for (state::Action& action : actions) {
    if (std::find(std::begin(kInstanceKinds), std::end(kInstanceKinds), action.kind) ==
        std::end(kInstanceKinds))
      continue;
    // "new" is no id in the database; without this line it would be looked up, not found and
    // turned into "selected".
    if (action.instance_id == "new") continue;
    auto found = action.instance_id ? std::find_if(instances.begin(), instances.end(),
                                                   [&](const state::Instance& instance) {
                                                     return instance.id == *action.instance_id;
                                                   })
                                    : instances.end();
    // The test for end() has to come first, as named() gets the dereferenced iterator.
    if (found == instances.end() || !named(request, lowered, *found, instances))
      action.instance_id = "selected";
  }
  return {};
}

std::string body_text(const state::Settings& settings, const json::array& conversation) {
  // The keys stand in alphabetical order, and the loop test checks that the body sent keeps it. A
  // new key belongs at its sorted place.
  const json::value body = {{"max_completion_tokens", 8000},
                            {"messages", conversation},
                            {"model", settings.model},
                            {"reasoning_effort", "high"},
                            {"response_format", {{"type", "json_object"}}},
                            {"tool_choice", "auto"},
                            {"tools", tool_list()}};
  return json::compact(body);
}

// One provider exchange; the reply object of its first choice.
boost::asio::awaitable<Result<json::value>> exchange(const state::Settings& settings,
                                                     const json::array& conversation,
                                                     const std::atomic<bool>* cancel) {
  // A bad setting or an absent key ends the exchange here, before anything is sent.
  KS_CO_TRY_ASSIGN(net::Client client, provider::provider_client(settings.api_interface));
  KS_CO_TRY_ASSIGN(std::string base, provider::provider_base(settings.provider_url));
  KS_CO_TRY_ASSIGN(std::string key, provider::key(settings.provider_url));
  KS_CO_TRY_ASSIGN(std::string url, provider::provider_url(base, kChatPath));
  provider::ChatCall call;
  call.url = std::move(url);
  call.key = std::move(key);
  call.body = body_text(settings, conversation);
  call.max_reply_bytes = kMaxAnswerBytes;
  call.cancel = cancel;
  call.total_limit = kExchangeLimit;
  const provider::ChatSentences sentences{.unreachable = kAskUnreachable,
                                          .too_large = kAnswerTooLarge,
                                          .broken = kAnswerBroken,
                                          .cancelled = kAskCancelled};
  KS_CO_TRY_ASSIGN(provider::ChatReply reply,
                   co_await provider::post_chat(std::move(client), std::move(call), sentences));
  // The status is judged before the body, so an error page that is not JSON is reported by its
  // status and not as an invalid reply.
  if (reply.status < 200 || reply.status > 299)
    co_return fail(net::http(static_cast<std::uint16_t>(reply.status), "AI 请求"));
  // The provider's envelope goes through the tolerant parser; the plan inside it is parsed
  // separately by base::parse in ask_inner.
  auto parsed = base::parse_tolerant(reply.body);
  if (!parsed) co_return fail("AI 返回了无效响应。");
  const json::value* choices = json::member(*parsed, "choices");
  const json::array* list = choices ? choices->if_array() : nullptr;
  const json::object* message =
      list && !list->empty() ? json::object_member((*list)[0], "message") : nullptr;
  if (!message) co_return fail("AI 没有返回消息，请检查接口兼容性。");
  // Copied out because `message` points into `parsed`, which ends with this coroutine.
  co_return json::value(*message);
}

// Returns a copy so that the database lock is gone before the caller awaits the provider.
Result<state::Settings> settings_copy(state::AppState& state) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(state::kDatabaseLockBroken));
  return (*db)->settings;
}

}  // namespace

std::string strip_fence(std::string_view content) {
  std::string_view text = base::utf8::trim(content);
  // The longer opening is tried first; otherwise "```json" would lose its three backticks and
  // leave "json" in front of the plan.
  if (text.starts_with("```json"))
    text.remove_prefix(7);
  else if (text.starts_with("```"))
    text.remove_prefix(3);
  // Trimmed again so that a closing fence followed by a line break is still at the very end.
  // "```json\n{}\n```" becomes "{}".
  text = base::utf8::trim(text);
  while (text.ends_with("```")) text.remove_suffix(3);
  return std::string(base::utf8::trim(text));
}

void store_plan(std::unordered_map<std::string, state::Plan>& table, const state::Plan& plan,
                std::uint64_t now) {
  // The subtraction is unsigned: a plan dated later than `now` wraps to a huge age and goes out
  // with the expired ones. At an age of exactly kPlanLifetimeSeconds a plan is expired.
  std::erase_if(table, [now](const auto& entry) {
    return now - entry.second.created_at >= kPlanLifetimeSeconds;
  });
  // A full table gives up its oldest plans, not every plan another page waits on.
  while (table.size() >= kMaxStoredPlans) {
    // The table holds at least kMaxStoredPlans entries here, so there is an oldest one to erase.
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.created_at < b.second.created_at;
    });
    table.erase(oldest);
  }
  if (!plan.actions.empty()) table[plan.id] = plan;
}

boost::asio::awaitable<Result<state::Plan>> ask_assistant(
    state::AppState& state, std::string prompt, std::string request_id,
    std::optional<std::vector<state::ChatTurn>> history) {
  KS_CO_TRY_ASSIGN(net::Client probe, net::state_client(state.http_client()));
  // Asked before the prompt is looked at, so a player who is offline hears that first, even with
  // an empty prompt.
  if (!co_await net::is_online(probe)) co_return fail(std::string(net::kOffline));
  // Trimming decides just whether the prompt is empty; the length counts the text as typed. 3,999
  // letters and two spaces are 4,001 characters and refused.
  if (base::utf8::trim(prompt).empty() || base::utf8::length(prompt) > kMaxPromptCharacters)
    co_return fail(std::string(kPromptLength));
  // A request id already running is refused: replacing its flag would leave
  // that request beyond the reach of a cancel.
  KS_CO_TRY_ASSIGN(
      std::unique_ptr<jobs::CancelScope> scope,
      jobs::CancelScope::claim(state, request_id, kRequestTaken, jobs::kTaskLockBroken));
  // The flag is passed as a raw pointer, so `scope` has to stay alive until ask_inner is done. Its
  // claim on the id lasts as long.
  auto plan = co_await ask_inner(state, std::move(prompt), scope->flag().get(), std::move(history));
  {
    auto table = state.cancel_flags.lock();
    if (!table) co_return fail(std::string(jobs::kTaskLockBroken));
  }
  co_return plan;
}

boost::asio::awaitable<Result<state::Plan>> ask_inner(
    state::AppState& state, std::string request, const std::atomic<bool>* cancel,
    std::optional<std::vector<state::ChatTurn>> history) {
  // A copy of the whole database, so that the launcher context and the auto-execute setting come
  // from one moment and no lock is held across the awaits below.
  state::Database snapshot;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(state::kDatabaseLockBroken));
    snapshot = **db;
  }
  const json::value context = launcher_context(state, snapshot);
  json::array conversation = opening_messages(state, context, request, history);

  json::value reply;
  for (std::size_t cycle = 0;; ++cycle) {
    // Settings are read again for each cycle, so a change of model or provider made while tools
    // run applies to the next exchange.
    KS_CO_TRY_ASSIGN(state::Settings settings, settings_copy(state));
    KS_CO_TRY_ASSIGN(reply, co_await exchange(settings, conversation, cancel));
    const json::array* calls = json::array_member(reply, "tool_calls");
    if (!calls) break;
    // Checked before any tool runs: a reply with six calls is refused whole, not served for its
    // first five.
    if (cycle == kLastCycle || calls->size() > kMaxToolCalls)
      co_return fail(std::string(kTooManyReads));
    const json::array served = *calls;
    // The reply with the calls has to come before their outputs, as the chat protocol ties each
    // tool message to a call in the assistant message ahead of it.
    conversation.push_back(reply);
    for (const json::value& call : served) {
      // A failing tool comes back as text too, so the loop goes on and the model reads the error.
      std::string output = co_await run_tool(state, call, request);
      conversation.push_back(tool_message(decode_call(call), std::move(output)));
    }
  }

  auto content = json::text_member(reply, "content");
  if (!content) co_return fail("AI 没有提供计划。");
  auto answer = base::parse(strip_fence(*content));
  if (!answer) co_return fail("AI 返回的计划格式不正确，未执行任何操作。请换一种说法重试。");
  KS_CO_TRY_ASSIGN(std::vector<state::Action> actions, actions_from(*answer));
  // Runs before validation, so that validate_plan sees the instance ids the plan will really
  // carry.
  KS_CO_TRY(normalise_instances(state, request, actions));
  KS_CO_TRY(validate_plan(state, actions));
  // Looked at after the actions: an answer with an unsupported action and no message reports the
  // action.
  auto message = json::text_member(*answer, "message");
  if (!message) co_return fail("AI 计划缺少说明");

  state::Plan plan;
  plan.id = base::new_uuid_v4();
  // Cut by characters, not bytes, so a multi-byte letter is not split.
  plan.message = std::string(base::utf8::take(*message, kMaxMessageCharacters));
  plan.actions = std::move(actions);
  plan.created_at = now_seconds();
  plan.workspace = base::utf8::lossy(state.data_dir().string());
  plan.needs_instance = std::any_of(plan.actions.begin(), plan.actions.end(),
                                    [](const auto& a) { return a.instance_id == "selected"; });
  // Needs both the player's setting, as it was when the request began, and a list of actions that
  // may run unasked.
  plan.auto_execute = snapshot.settings.auto_safe_ai && may_auto_execute(plan.actions);
  plan.request = request;
  {
    // The lock is tested before anything is kept, so a broken one leaves both the plan table and
    // the chat history as they were.
    auto table = state.plans.lock();
    if (!table) co_return fail(std::string(kPlanLockBroken));
    store_plan(**table, plan, plan.created_at);
    remember_exchange(state, plan.request, plan.message);
  }
  co_return plan;
}

}  // namespace assistant::plans
