#include "core/content/advice/mod_recommend.h"

#include <chrono>
#include <memory>
#include <set>

#include "core/assistant/provider/chat_exchange.h"
#include "core/assistant/provider/free_ai_key.h"
#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/content/catalog/catalog_install.h"
#include "core/content/catalog/catalog_search.h"
#include "core/content/catalog/environment.h"
#include "core/game/install/install_pipeline.h"
#include "core/net/connectivity.h"
#include "core/net/http_messages.h"
#include "core/net/http_transport.h"
#include "core/process/hardware_probes.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"

using namespace std::chrono_literals;

namespace content::advice {
namespace {

json::value member_or_null(const json::value& hit, std::string_view key) {
  const json::value* found = json::member(hit, key);
  return found ? *found : json::value(nullptr);
}

json::value candidate_summary(const json::value& hit) {
  json::object out;
  for (std::string_view key :
       {"categories", "client_side", "description", "project_id", "server_side", "title"})
    out[key] = member_or_null(hit, key);
  return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(base::utf8::take(text, count));
}

// The content text of the provider's first choice, or the sentence.
Result<std::string> reply_content(const assistant::provider::ChatReply& reply) {
  if (reply.status >= 400)
    return fail(net::http(static_cast<std::uint16_t>(reply.status), kAiStatusContext));
  auto content = assistant::provider::reply_content(reply.body);
  if (content) return std::move(*content);
  if (content.error() == assistant::provider::ContentFault::kNotJson)
    return fail(std::string(kAiReplyInvalid));
  return fail(std::string(kAiNoRecommendation));
}

using content::catalog::Environment;
using content::catalog::LocalMod;

// The popular optimisation mods, utility mods and mods of any category,
// in that order: each project once, none the instance already has.
boost::asio::awaitable<Result<json::array>> gather_candidates(
    state::AppState& state, const std::string& id, const std::vector<LocalMod>& installed) {
  std::set<std::string> installed_projects;
  for (const LocalMod& mod : installed)
    if (mod.project_id) installed_projects.insert(*mod.project_id);
  json::array candidates;
  std::set<std::string> taken;
  for (std::string category : {"optimization", "utility", ""}) {
    content::catalog::Filter filter;
    filter.kind = "mods";
    filter.instance_id = id;
    filter.category = category;
    filter.sort = "downloads";
    KS_CO_TRY_ASSIGN(json::value answer,
                     co_await content::catalog::search(state, std::move(filter)));
    const json::array* hits = json::array_member(answer, "hits");
    if (!hits) continue;
    for (const json::value& hit : *hits) {
      auto project = json::text_member(hit, "project_id");
      if (!project || project->empty()) continue;
      const std::string key(*project);
      if (installed_projects.contains(key) || !taken.insert(key).second) continue;
      candidates.push_back(hit);
    }
  }
  co_return candidates;
}

Result<state::Settings> copied_settings(state::AppState& state) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(state::kSettingsLockBroken));
  return (*db)->settings;
}

// The chat request: the fixed prompt, and the candidates, installed mods,
// instance and memory as the context it weighs.
json::value request_body(const state::Settings& settings, const Environment& environment,
                         const json::value& installed, const json::array& candidates) {
  json::array sent_candidates, loaders;
  for (const json::value& hit : candidates) sent_candidates.push_back(candidate_summary(hit));
  for (const auto& loader : environment.loaders) loaders.push_back(json::string(loader));
  json::value memory = nullptr;
  if (auto snapshot = process::memory()) memory = process::memory_value(*snapshot);
  const std::string context =
      json::compact(json::object{{"candidates", std::move(sent_candidates)},
                                 {"installed", installed},
                                 {"instance", json::object{{"loaders", loaders},
                                                           {"minecraft", environment.game_version},
                                                           {"name", environment.instance.name}}},
                                 {"memory", std::move(memory)}});
  // The built-in service serves one model; any other provider gets the
  // model the player chose for it.
  const std::string model = assistant::provider::available(settings.provider_url)
                                ? std::string(kBuiltinModel)
                                : settings.model;
  return json::object{
      {"model", model},
      {"reasoning_effort", "medium"},
      {"max_completion_tokens", 1800},
      {"response_format", json::object{{"type", "json_object"}}},
      {"messages", json::array{json::object{{"role", "system"}, {"content", kRecommendPrompt}},
                               json::object{{"role", "user"}, {"content", context}}}}};
}

// The provider's answer to `body`, its content parsed.
boost::asio::awaitable<Result<json::value>> ask_provider(const state::Settings& settings,
                                                         const json::value& body) {
  KS_CO_TRY_ASSIGN(net::Client client,
                   assistant::provider::provider_client(settings.api_interface));
  KS_CO_TRY_ASSIGN(std::string url, assistant::provider::provider_url(settings.provider_url,
                                                                      "/v1/chat/completions"));
  KS_CO_TRY_ASSIGN(std::string key, assistant::provider::key(settings.provider_url));

  // Named before the await: temporaries inside a co_await expression are
  // not safe with this compiler.
  assistant::provider::ChatCall call;
  call.url = std::move(url);
  call.key = std::move(key);
  call.body = json::compact(body);
  call.max_reply_bytes = kMaxAiReplyBytes;
  call.total_limit = 75s;
  const assistant::provider::ChatSentences sentences{.unreachable = kAiUnreachable,
                                                     .too_large = kAiReplyInvalid,
                                                     .broken = kAiReplyInvalid,
                                                     .cancelled = kAiUnreachable};
  KS_CO_TRY_ASSIGN(
      assistant::provider::ChatReply answer,
      co_await assistant::provider::post_chat(std::move(client), std::move(call), sentences));
  KS_CO_TRY_ASSIGN(std::string content, reply_content(answer));
  auto reply = base::parse(content);
  if (!reply) co_return fail(std::string(kAiFormatInvalid));
  co_return std::move(*reply);
}

const json::value* candidate_of(const json::array& candidates, std::string_view project) {
  for (const json::value& hit : candidates)
    if (json::text_member(hit, "project_id") == project) return &hit;
  return nullptr;
}

// The first six picks of the reply, each taken once when it is a
// candidate with a version that fits the instance, with its reason.
boost::asio::awaitable<Result<json::array>> checked_picks(state::AppState& state,
                                                          const Environment& environment,
                                                          const json::array& candidates,
                                                          const json::value& reply) {
  json::array hits;
  const json::array* picks =
      reply.is_object() ? json::array_member(reply, "recommendations") : nullptr;
  if (!picks) co_return hits;
  std::set<std::string> seen;
  std::size_t looked = 0;
  for (const json::value& pick : *picks) {
    if (looked++ >= kMaxPicks) break;
    auto text = json::text_member(pick, "project_id");
    const std::string project = text ? std::string(*text) : std::string();
    if (!seen.insert(project).second) continue;
    const json::value* chosen = candidate_of(candidates, project);
    if (!chosen) continue;
    KS_CO_TRY_ASSIGN(
        content::catalog::Compatibility fits,
        co_await content::catalog::compatible_version(state, project, environment.game_version,
                                                      environment.loaders, std::string("mods")));
    if (!fits) continue;
    auto reason = json::text_member(pick, "reason");
    json::value copy = *chosen;
    copy.as_object()["recommendation_reason"] =
        first_characters(reason ? *reason : kDefaultReason, kMaxReasonCharacters);
    hits.push_back(std::move(copy));
  }
  co_return hits;
}

json::value recommendation(json::array hits, const json::value& reply,
                           const json::value& installed) {
  auto summary = reply.is_object() ? json::text_member(reply, "summary") : std::nullopt;
  const std::size_t total = hits.size();
  return json::object{
      {"hits", std::move(hits)},
      {"summary", first_characters(summary ? *summary : kDefaultSummary, kMaxReasonCharacters)},
      {"installed", installed},
      {"total_hits", total},
      {"source", "modrinth"},
      {"recommendation", true},
      {"compatible", true}};
}

}  // namespace

boost::asio::awaitable<Result<json::value>> mod_catalog_recommend(state::AppState& state,
                                                                  std::string id) {
  KS_CO_TRY_ASSIGN(net::Client probe_client, net::state_client(state.http_client()));
  if (!co_await net::is_online(probe_client)) co_return fail(std::string(net::kOffline));
  KS_CO_TRY_ASSIGN(Environment environment, content::catalog::environment(state, id));
  if (environment.loaders.empty()) co_return fail(std::string(kNeedsModdedInstance));
  KS_CO_TRY_ASSIGN(std::vector<LocalMod> installed,
                   co_await content::catalog::identify_kind(state, id, "mods"));
  KS_CO_TRY_ASSIGN(json::array candidates, co_await gather_candidates(state, id, installed));
  KS_CO_TRY_ASSIGN(state::Settings settings, copied_settings(state));
  const json::value installed_json = content::catalog::to_json(installed);
  const json::value body = request_body(settings, environment, installed_json, candidates);
  KS_CO_TRY_ASSIGN(json::value reply, co_await ask_provider(settings, body));
  KS_CO_TRY_ASSIGN(json::array hits, co_await checked_picks(state, environment, candidates, reply));
  co_return recommendation(std::move(hits), reply, installed_json);
}

}  // namespace content::advice
