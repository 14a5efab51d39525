#include "core/multiplayer/hosting_advice.h"

#include <sched.h>

#include <algorithm>
#include <memory>

#include "core/assistant/provider/free_ai_key.h"
#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/net/http_request.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"

namespace multiplayer {
namespace {

constexpr std::uint64_t kClientReserveMb = 1536;
constexpr std::uint64_t kMemoryStepMb = 256;
constexpr std::uint64_t kMaxSafeMemoryMb = 8192;
constexpr std::uint64_t kMinMemoryMb = 512;
constexpr std::uint64_t kMemoryPerPlayerMb = 384;

// The content text of the provider's first choice; nothing for any reply
// the advice cannot use.
std::optional<std::string> reply_content(const net::Outcome& outcome, const std::string& body) {
  if (!outcome || outcome->status < 200 || outcome->status > 299) return std::nullopt;
  auto parsed = base::parse(body);
  if (!parsed) return std::nullopt;
  const json::array* choices = json::array_member(*parsed, "choices");
  if (!choices || choices->empty()) return std::nullopt;
  const json::value* message = json::member(choices->front(), "message");
  auto content = message ? json::text_member(*message, "content") : std::nullopt;
  if (!content) return std::nullopt;
  return std::string(*content);
}

json::value answer(const process::Memory& memory, std::uint32_t cores, std::uint32_t players,
                   std::uint32_t memory_mb, std::string_view reason, std::string_view source) {
  return json::object{{"available_mb", memory.available_mb},
                      {"cores", cores},
                      {"max_players", players},
                      {"memory_mb", memory_mb},
                      {"pressure", memory.pressure},
                      {"reason", reason},
                      {"source", source},
                      {"total_mb", memory.total_mb}};
}

}  // namespace

HostingLimits hosting_limits(const process::Memory& memory, std::uint32_t logical_cores) {
  const std::uint64_t spare =
      memory.available_mb > kClientReserveMb ? memory.available_mb - kClientReserveMb : 0;
  std::uint64_t safe = std::min(memory.total_mb / 2, spare);
  safe = std::min(safe / kMemoryStepMb * kMemoryStepMb, kMaxSafeMemoryMb);
  safe = std::max(safe, kMinMemoryMb);
  const std::uint64_t by_memory =
      std::max<std::uint64_t>((safe - kMinMemoryMb) / kMemoryPerPlayerMb, 1);
  const std::uint64_t by_cores =
      2 * static_cast<std::uint64_t>(std::max<std::uint32_t>(logical_cores, 1));
  return {.safe_memory_mb = static_cast<std::uint32_t>(safe),
          .maximum_players = static_cast<std::uint32_t>(std::min(by_cores, by_memory))};
}

std::uint32_t logical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::uint32_t>(count) : 2;
}

std::optional<Advice> provider_advice(std::string_view content, const HostingLimits& limits) {
  auto parsed = base::parse(content);
  if (!parsed) return std::nullopt;
  Advice advice;
  const std::uint64_t players =
      json::uint_member(*parsed, "max_players").value_or(limits.maximum_players);
  advice.max_players =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(players, 1, limits.maximum_players));
  const std::uint64_t memory =
      json::uint_member(*parsed, "memory_mb").value_or(limits.safe_memory_mb);
  advice.memory_mb =
      memory < kMinMemoryMb
          ? static_cast<std::uint32_t>(kMinMemoryMb)
          : static_cast<std::uint32_t>(std::min<std::uint64_t>(memory, limits.safe_memory_mb) /
                                       kMemoryStepMb * kMemoryStepMb);
  auto reason = json::text_member(*parsed, "reason");
  advice.reason = std::string(
      base::utf8::take(reason ? *reason : kDefaultAdviceReason, kMaxAdviceReasonCharacters));
  return advice;
}

json::value advice_request(std::string_view model, const json::value& facts) {
  return json::object{
      {"max_completion_tokens", 1200},
      {"messages", json::array{json::object{{"role", "system"}, {"content", kAdvicePrompt}},
                               json::object{{"role", "user"}, {"content", json::compact(facts)}}}},
      {"model", model},
      {"reasoning_effort", "medium"},
      {"response_format", json::object{{"type", "json_object"}}}};
}

boost::asio::awaitable<Result<json::value>> multiplayer_recommend(
    state::AppState& state, std::string id, std::string mode,
    std::optional<std::uint64_t> latency_ms) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_CO_TRY_ASSIGN(process::Memory memory, process::memory());
  const std::uint32_t cores = logical_cores();
  const HostingLimits limits = hosting_limits(memory, cores);

  state::Settings settings;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(state::kSettingsLockBroken));
    settings = (*db)->settings;
  }

  const json::value facts =
      json::object{{"loader", instance.loader},
                   {"logical_cores", cores},
                   {"maximum_players", limits.maximum_players},
                   {"memory", json::object{{"available_mb", memory.available_mb},
                                           {"pressure", memory.pressure},
                                           {"total_mb", memory.total_mb}}},
                   {"mode", mode},
                   {"relay_https_ms", latency_ms ? json::value(*latency_ms) : json::value(nullptr)},
                   {"safe_memory_mb", limits.safe_memory_mb},
                   {"version", instance.version}};
  // The built-in service serves one model; any other provider gets the
  // model the player chose for it.
  const std::string model = assistant::provider::available(settings.provider_url)
                                ? std::string(kAdviceModel)
                                : settings.model;
  const json::value body = advice_request(model, facts);
  const json::value local = answer(memory, cores, limits.maximum_players, limits.safe_memory_mb,
                                   kLocalAdviceReason, "local");

  KS_CO_TRY_ASSIGN(net::Client client,
                   assistant::provider::provider_client(settings.api_interface));
  KS_CO_TRY_ASSIGN(std::string base, assistant::provider::provider_base(settings.provider_url));
  KS_CO_TRY_ASSIGN(std::string key, assistant::provider::key(settings.provider_url));

  auto received = std::make_shared<std::string>();
  net::Request request;
  request.method = net::Method::kPost;
  request.url = base + "/v1/chat/completions";
  request.headers = {"Content-Type: application/json"};
  request.credentials = {"Authorization: Bearer " + key};
  request.body = json::compact(body);
  request.total_limit = kAdviceLimit;
  request.on_body = [received](std::string_view piece) -> Result<net::Flow> {
    if (received->size() + piece.size() > kMaxAdviceReplyBytes) return fail(std::string());
    received->append(piece);
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(client, std::move(request));
  const auto content = reply_content(outcome, *received);
  if (!content) co_return local;
  const auto advice = provider_advice(*content, limits);
  if (!advice) co_return local;
  co_return answer(memory, cores, advice->max_players, advice->memory_mb, advice->reason,
                   "ai-medium");
}

}  // namespace multiplayer
