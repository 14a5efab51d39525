/*
 * Turns a stored failure report into one explained by the AI. game_error_ai checks the request,
 * finds the report by its token, copies the settings and claims the request id; analyse then
 * gathers the context, makes one chat call and hands the reply to analysed, which builds the new
 * report. That report goes back into the table under the same token only at the very end, so each
 * earlier failure returns a sentence and leaves the stored one untouched. The locks on the report
 * table and the database are held in short blocks that contain no await.
 */
#include "core/assistant/failures/analysis/crash_analysis.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/accounts/player_accounts.h"
#include "core/assistant/automation/credential_redaction.h"
#include "core/assistant/failures/analysis/crash_prompt.h"
#include "core/assistant/failures/game_errors.h"
#include "core/assistant/provider/chat_exchange.h"
#include "core/assistant/provider/free_ai_key.h"
#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_check.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/cancel_flag.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/content/catalog/inventory.h"
#include "core/jobs/tasks.h"
#include "core/net/connectivity.h"
#include "core/net/http_messages.h"
#include "core/process/hardware_probes.h"
#include "core/state/app_state.h"

namespace assistant::failures::analysis {
namespace {

using automation::redact_credentials;
using automation::redact_receipt;
using provider::ChatCall;
using provider::ChatReply;
using provider::ChatSentences;
using provider::ContentFault;
using provider::post_chat;
using provider::provider_base;
using provider::provider_client;
using provider::provider_url;
using provider::reply_content;

constexpr std::string_view kChatPath = "/v1/chat/completions";

// An instance that no longer exists gives null, and the analysis goes on with the logs alone to
// describe the run.
json::value instance_value(state::AppState& state, std::string_view id) {
  auto instance = state.instance(id);
  if (!instance) return nullptr;
  return json::object{{"id", instance->id},
                      {"loader", instance->loader},
                      {"memory_mb", instance->memory_mb},
                      {"name", instance->name},
                      {"version", instance->version}};
}

json::value findings_value(const Report& report) {
  json::array findings;
  // Once a report's kind is "ai", its findings are the model's own earlier causes. Leaving them
  // out keeps a repeated analysis from taking them for local evidence.
  if (report.analysis_kind != "basic") return findings;
  for (const Finding& finding : report.findings)
    findings.push_back(json::object{
        {"detail", finding.detail}, {"evidence", finding.evidence}, {"title", finding.title}});
  return findings;
}

json::value logs_value(const Report& report) {
  json::array logs;
  for (const Log& log : report.logs)
    logs.push_back(
        json::object{{"file", log.file}, {"modified", log.modified}, {"text", log.text}});
  return logs;
}

// The crash context: what the AI is told of the run, read now.
boost::asio::awaitable<json::value> context_value(state::AppState& state, const Report& report) {
  const std::string instance_id = report.instance_id;
  // Inventory and memory are read inside base::blocking and not in the coroutine itself. Neither
  // is required: a failed inventory leaves an empty list, a failed memory reading leaves null.
  auto read = [&state, instance_id] {
    json::array mods;
    if (auto inventory = content::catalog::inventory(state, instance_id)) {
      for (const content::catalog::LocalMod& mod : *inventory) {
        if (mods.size() >= kMaxModRecords) break;
        mods.push_back(content::catalog::to_json(mod));
      }
    }
    json::value memory = nullptr;
    if (auto reading = process::memory()) memory = process::memory_value(*reading);
    return std::pair{json::value(std::move(mods)), std::move(memory)};
  };
  auto gathered = co_await base::blocking(std::move(read));
  json::value context =
      json::object{{"exit_code", report.code ? json::value(*report.code) : json::value(nullptr)},
                   {"installed_mods", std::move(gathered.first)},
                   {"instance", instance_value(state, instance_id)},
                   {"inventory_captured_at", millis()},
                   {"inventory_note", kInventoryNote},
                   {"local_findings", findings_value(report)},
                   {"logs", logs_value(report)},
                   {"memory", std::move(gathered.second)},
                   {"started_at", report.started_at}};
  // Applied to the finished context, so the instance's name and the mods' facts pass through it as
  // well as the logs.
  co_return automation::redact_values(std::move(context));
}

// The context is sent as a string of compact JSON inside the user message, apart from the fixed
// instruction in the system message. The response format asks for a JSON object, but analysed
// still checks what comes back.
std::string request_body(const json::value& context, std::string_view model) {
  json::value body = json::object{
      {"max_completion_tokens", 1800},
      {"messages",
       json::array{json::object{{"content", kCrashPrompt}, {"role", "system"}},
                   json::object{{"content", json::compact(context)}, {"role", "user"}}}},
      {"model", redact_credentials(model)},
      {"reasoning_effort", "high"},
      {"response_format", json::object{{"type", "json_object"}}}};
  return json::compact(body);
}

// Up to `count` text elements of the list member `key`, each cut and
// redacted as report text.
std::vector<std::string> texts(const json::value& answer, std::string_view key, std::size_t count) {
  std::vector<std::string> out;
  const json::array* list = json::array_member(answer, key);
  if (!list) return out;
  for (const json::value& element : *list) {
    // The limit counts accepted texts, not list positions: with a count of 3, ["a", 7, "b", "c",
    // "d"] gives a, b and c. A missing list gives an empty result, which callers accept.
    if (out.size() >= count) break;
    if (!element.is_string()) continue;
    std::string_view text(element.as_string());
    out.push_back(redact_receipt(base::utf8::take(text, kMaxItemCharacters)));
  }
  return out;
}

// The new report from the provider's reply, or the sentence.
Result<Report> analysed(const Report& basic, const ChatReply& reply) {
  if (reply.status < 200 || reply.status > 299)
    return fail(net::http(static_cast<std::uint16_t>(reply.status), kStatusContext));
  // There are two layers of JSON here: the provider's reply body, and the text inside it, which
  // must be a JSON object of its own. Each layer has its own sentence on failure.
  auto content = reply_content(reply.body);
  if (!content)
    return fail(std::string(content.error() == ContentFault::kNotJson ? kReplyNotJson : kNoText));
  auto answer = base::parse(*content);
  if (!answer) return fail(std::string(kAnswerNotJson));
  auto summary = answer->is_object() ? json::text_member(*answer, "summary") : std::nullopt;
  // The summary is the one required member. It is refused when blank or over 1500 characters
  // rather than cut, whereas missing causes or suggestions only leave their lists empty.
  if (!summary || base::utf8::trim(*summary).empty() ||
      base::utf8::length(*summary) > kMaxSummaryCharacters)
    return fail(std::string(kSummaryUnusable));

  // Starting from a copy carries over the token, logs, exit code, times and delivered mark; only
  // the explanation is replaced.
  Report report = basic;
  report.summary = redact_receipt(*summary);
  report.analysis_kind = "ai";
  report.findings.clear();
  for (std::string& cause : texts(*answer, "causes", kMaxCauses))
    report.findings.push_back({std::string(kCauseTitle), std::move(cause), std::string()});
  report.suggestions = texts(*answer, "suggestions", kMaxSuggestions);
  return report;
}

// `basic` and `cancel` are used across awaits, so the caller must keep both alive until this
// finishes.
boost::asio::awaitable<Result<Report>> analyse(state::AppState& state, const Report& basic,
                                               const state::Settings& settings,
                                               const std::atomic<bool>* cancel) {
  const json::value context = co_await context_value(state, basic);
  std::string body = request_body(context, settings.model);
  KS_CO_TRY_ASSIGN(net::Client client, provider_client(settings.api_interface));
  KS_CO_TRY_ASSIGN(std::string base, provider_base(settings.provider_url));
  KS_CO_TRY_ASSIGN(std::string url, provider_url(base, kChatPath));
  KS_CO_TRY_ASSIGN(std::string key, assistant::provider::key(settings.provider_url));
  // Named before the await: temporaries inside a co_await expression are
  // not safe with this compiler.
  ChatCall call;
  call.url = std::move(url);
  call.key = std::move(key);
  call.body = std::move(body);
  call.max_reply_bytes = kMaxReplyBytes;
  call.cancel = cancel;
  const ChatSentences sentences{.unreachable = kUnreachable,
                                .too_large = kTooLarge,
                                .broken = kBroken,
                                .cancelled = kCancelled};
  KS_CO_TRY_ASSIGN(ChatReply reply,
                   co_await post_chat(std::move(client), std::move(call), sentences));
  co_return analysed(basic, reply);
}

}  // namespace

boost::asio::awaitable<Result<json::value>> game_error_ai(state::AppState& state, std::string token,
                                                          std::string request_id) {
  // Comes first, because the id later becomes the key under which the running analysis is claimed.
  if (!accounts::uuid_digits(request_id)) co_return fail(std::string(kRequestInvalid));
  KS_CO_TRY_ASSIGN(net::Client probe, net::state_client(state.http_client()));
  if (!co_await net::is_online(probe)) co_return fail(std::string(net::kOffline));

  // Sharing ownership keeps the report alive through the awaits below, even if publish drops its
  // table entry in the meantime.
  std::shared_ptr<const Report> basic;
  {
    auto pending = state.failure_reports.lock();
    if (!pending) co_return fail(std::string(kReportsUnavailable));
    if (auto found = (*pending)->find(token); found != (*pending)->end()) basic = found->second;
  }
  if (!basic) co_return fail(std::string(kReportExpired));

  // A copy, so that a settings change during the analysis cannot affect it and the database lock
  // is released before the long await.
  state::Settings settings;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kSettingsUnavailable));
    settings = (*db)->settings;
  }

  // Only while the analysis runs, and only its own entry.
  KS_CO_TRY_ASSIGN(
      std::unique_ptr<jobs::CancelScope> entry,
      jobs::CancelScope::claim(state, request_id, kAlreadyRunning, kJobTableUnavailable));
  // The raw pointer is valid because `entry` stays in this coroutine's frame until after analyse
  // has returned.
  const std::atomic<bool>* cancel = entry->flag().get();
  KS_CO_TRY_ASSIGN(Report report, co_await analyse(state, *basic, settings, cancel));
  {
    // The table is locked afresh, since the lock taken for the lookup was released long before. A
    // new object is stored instead of changing the old one, which other readers may still hold.
    auto pending = state.failure_reports.lock();
    if (!pending) co_return fail(std::string(kReportsUnavailable));
    (**pending)[report.token] = std::make_shared<const Report>(report);
  }
  co_return report_value(report);
}

}  // namespace assistant::failures::analysis
