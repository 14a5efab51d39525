#include "core/multiplayer/hosting_request.h"

#include <array>

#include "core/base/json.h"
#include "core/base/json_fields.h"
#include "core/game/install/loader_installers.h"
#include "core/multiplayer/ipv6_literal.h"
#include "core/state/app_state.h"

namespace multiplayer {
namespace {

constexpr std::array<std::string_view, 11> kKeys = {
    "instance", "mode",        "network",          "world",     "port", "max_players", "memory_mb",
    "address",  "accept_eula", "offline_identity", "p2p_method"};

const base::Context kContext;

Result<void> read_optional_text(const json::value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  KS_TRY(base::read(kContext, value, text));
  out = std::move(text);
  return {};
}

// The member at `field`, a place in kKeys.
Result<void> read_member(std::size_t field, const json::value& value, StartRequest& request) {
  switch (field) {
    case 0:
      return base::read(kContext, value, request.instance);
    case 1:
      return base::read(kContext, value, request.mode);
    case 2:
      return base::read(kContext, value, request.network);
    case 3:
      return read_optional_text(value, request.world);
    case 4:
      return base::read(kContext, value, request.port);
    case 5:
      return base::read(kContext, value, request.max_players);
    case 6:
      return base::read(kContext, value, request.memory_mb);
    case 7:
      return read_optional_text(value, request.address);
    case 8:
      return base::read(kContext, value, request.accept_eula);
    case 9:
      return base::read(kContext, value, request.offline_identity);
    default:
      return base::read(kContext, value, request.p2p_method);
  }
}

}  // namespace

std::string_view default_p2p_method() {
  return "auto";
}

Result<StartRequest> start_request_from(const json::value& value) {
  static constexpr std::string_view kRecord = "struct StartRequest";
  StartRequest request;
  request.p2p_method = std::string(default_p2p_method());
  if (const json::array* items = value.if_array()) {
    // World and address may be null; the P2P method may be left out.
    if (items->size() < kKeys.size() - 1)
      return fail("invalid length " + std::to_string(items->size()) + ", expected " +
                  std::string(kRecord) + " with 11 elements");
    if (items->size() > kKeys.size())
      return fail("invalid length " + std::to_string(items->size()) +
                  ", expected fewer elements in array");
    for (std::size_t i = 0; i < items->size(); ++i) KS_TRY(read_member(i, (*items)[i], request));
    return request;
  }
  const json::object* object = value.if_object();
  if (!object) return fail(kContext.mismatch(value, kRecord));
  std::array<bool, kKeys.size()> given{};
  for (const auto& member : *object) {
    std::size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != member.key()) ++i;
    if (i == kKeys.size()) {
      std::string detail = "unknown field `" + std::string(member.key()) + "`, expected one of ";
      for (std::size_t k = 0; k < kKeys.size(); ++k)
        detail.append(k ? ", `" : "`").append(kKeys[k]).append("`");
      return fail(std::move(detail));
    }
    KS_TRY(read_member(i, member.value(), request));
    given[i] = true;
  }
  // World and address may be missing; the P2P method has its default; the
  // other eight are required.
  for (std::size_t required : {0, 1, 2, 4, 5, 6, 8, 9})
    if (!given[required]) return fail(kContext.missing(value, kKeys[required], kRecord));
  return request;
}

bool valid_direct_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressBytes) return false;
  if (address.find_first_of("\r\n/\\@ ") != std::string_view::npos) return false;
  // "1.2.3.4:25565" or "host:port" would be shown as an IPv6 address in
  // brackets with a second port after it; only a real IPv6 literal has colons.
  if (address.find(':') != std::string_view::npos && !is_ipv6_literal(address)) return false;
  return true;
}

Result<void> check_start_request(state::AppState& state, const StartRequest& request) {
  const bool known_network = request.network == "relay" || request.network == "direct" ||
                             request.network == "p2p" || request.network == "terracotta";
  if ((request.mode != "server" && request.mode != "world") || !known_network ||
      request.max_players < 1 || request.max_players > kMaxPlayers)
    return fail(std::string(kBadModeNetworkOrPlayers));
  KS_TRY(state::validate_memory(request.memory_mb));
  if (request.network == "p2p" && request.p2p_method != "auto" && request.p2p_method != "ipv6" &&
      request.p2p_method != "upnp")
    return fail(std::string(kBadP2pMethod));
  if (request.network == "terracotta") {
    if (request.mode != "world") return fail(std::string(kTerracottaWorldOnly));
    return {};
  }
  if (request.mode == "server") {
    if (!request.accept_eula) return fail(std::string(kAcceptEula));
    KS_TRY_ASSIGN(state::Instance instance, state.instance(request.instance));
    if (!game::install::is_vanilla(instance.loader)) return fail(std::string(kServerNeedsVanilla));
    if (!request.world || request.world->empty()) return fail(std::string(kChooseWorld));
  }
  if (request.network == "direct" && (!request.address || !valid_direct_address(*request.address)))
    return fail(std::string(kBadDirectAddress));
  return {};
}

}  // namespace multiplayer
