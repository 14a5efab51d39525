#include "core/assistant/provider/provider_check.h"

#include <chrono>
#include <memory>
#include <string>

#include "core/assistant/provider/free_ai_key.h"
#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/net/connectivity.h"
#include "core/net/http_request.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "platform/open_url.h"

namespace assistant::provider {

using namespace std::chrono_literals;

boost::asio::awaitable<Result<json::value>> provider_test(state::AppState& state) {
  // Offline: nothing else is read, neither the settings nor the keychain.
  auto probe = net::state_client(state.http_client());
  if (!probe || !co_await net::is_online(*probe)) co_return fail(std::string(net::kOffline));

  state::Settings settings;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(state::kSettingsUnreadable));
    settings = (*db)->settings;
  }
  KS_CO_TRY_ASSIGN(std::string key, assistant::provider::key(settings.provider_url));
  KS_CO_TRY_ASSIGN(net::Client client, provider_client(settings.api_interface));
  KS_CO_TRY_ASSIGN(std::string base, provider_base(settings.provider_url));
  KS_CO_TRY_ASSIGN(std::string url, provider_url(base, "/v1/models"));

  auto received = std::make_shared<std::string>();
  net::Request request;
  request.url = std::move(url);
  request.credentials = {"Authorization: Bearer " + key};
  request.total_limit = 20s;
  request.on_body = [received](std::string_view piece) -> Result<net::Flow> {
    if (received->size() + piece.size() > kMaxModelListBytes)
      return fail(std::string(kModelListInvalid));
    received->append(piece);
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(client, std::move(request));
  if (!outcome) {
    const bool body_unreadable =
        outcome.error().after_head && (outcome.error().kind == net::Failure::kBroken ||
                                       outcome.error().kind == net::Failure::kRefused);
    co_return fail(std::string(body_unreadable ? kModelListInvalid : kProviderUnreachable));
  }
  if (outcome->status < 200 || outcome->status > 299)
    co_return fail(std::string(kProviderStatusPrefix) + std::to_string(outcome->status) +
                   std::string(kProviderStatusSuffix));
  auto reply = base::parse(*received);
  if (!reply) co_return fail(std::string(kModelListInvalid));

  json::array matches;
  bool available = false;
  if (const json::array* models = json::array_member(*reply, "data"))
    for (const json::value& model : *models) {
      const auto id = json::text_member(model, "id");
      if (!id) continue;
      if (*id == settings.model) available = true;
      if (id->find("5.6") != std::string_view::npos || id->find("sol") != std::string_view::npos)
        matches.emplace_back(*id);
    }
  co_return json::object{{"matches", std::move(matches)}, {"model_available", available}};
}

Result<void> open_product_website() {
  if (platform::open_url(net::kProductWebsite) != 0) {
    std::string_view host = net::kProductWebsite.substr(net::kProductWebsite.find("://") + 3);
    host = host.substr(0, host.find('/'));
    return fail(std::string(kBrowserUnavailable) + std::string(host));
  }
  return {};
}

}  // namespace assistant::provider
