#include "core/multiplayer/hosting_request.h"

#include <array>
#include <limits>

#include "core/base/json.h"
#include "core/multiplayer/ipv6_literal.h"
#include "core/state/app_state.h"

namespace multiplayer {
namespace {

constexpr std::array<std::string_view, 11> kKeys = {
    "instance", "mode",        "network",          "world",     "port", "max_players", "memory_mb",
    "address",  "accept_eula", "offline_identity", "p2p_method"};

bool read_text(const json::value& value, std::string& out) {
  auto text = json::as_text(value);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

bool read_optional_text(const json::value* value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return true;
  auto text = json::as_text(*value);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

template <class T>
bool read_integer(const json::value& value, T& out) {
  std::uint64_t number = 0;
  if (value.is_uint64()) {
    number = value.get_uint64();
  } else if (value.is_int64() && value.get_int64() >= 0) {
    number = static_cast<std::uint64_t>(value.get_int64());
  } else {
    return false;
  }
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

bool read_bool(const json::value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.get_bool();
  return true;
}

}  // namespace

std::string_view default_p2p_method() {
  return "auto";
}

std::optional<StartRequest> start_request_from(const json::value& value) {
  std::array<const json::value*, kKeys.size()> members{};
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) {
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != member.key()) ++i;
      if (i == kKeys.size()) return std::nullopt;
      members[i] = &member.value();
    }
  } else if (const json::array* items = value.if_array()) {
    if (items->size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < items->size(); ++i) members[i] = &(*items)[i];
  } else {
    return std::nullopt;
  }
  // World and address may be missing; the P2P method has its default; the
  // other eight are required.
  for (std::size_t required : {0, 1, 2, 4, 5, 6, 8, 9})
    if (!members[required]) return std::nullopt;

  StartRequest request;
  request.p2p_method = std::string(default_p2p_method());
  if (!read_text(*members[0], request.instance) || !read_text(*members[1], request.mode) ||
      !read_text(*members[2], request.network) || !read_optional_text(members[3], request.world) ||
      !read_integer(*members[4], request.port) || !read_integer(*members[5], request.max_players) ||
      !read_integer(*members[6], request.memory_mb) ||
      !read_optional_text(members[7], request.address) ||
      !read_bool(*members[8], request.accept_eula) ||
      !read_bool(*members[9], request.offline_identity))
    return std::nullopt;
  if (members[10] && !read_text(*members[10], request.p2p_method)) return std::nullopt;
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
    if (instance.loader != "vanilla" && instance.loader != "原版")
      return fail(std::string(kServerNeedsVanilla));
    if (!request.world || request.world->empty()) return fail(std::string(kChooseWorld));
  }
  if (request.network == "direct" && (!request.address || !valid_direct_address(*request.address)))
    return fail(std::string(kBadDirectAddress));
  return {};
}

}  // namespace multiplayer
