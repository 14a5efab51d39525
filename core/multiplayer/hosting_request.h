#pragma once
// What a player asks for when hosting: the start request as the pages send
// it, read strictly, and the checks that need no shared multiplayer state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace multiplayer {

inline constexpr std::string_view kBadModeNetworkOrPlayers = "联机方式、网络或人数无效，最多 20 人";
inline constexpr std::string_view kBadP2pMethod = "请选择有效的点对点连接方式";
inline constexpr std::string_view kTerracottaWorldOnly =
    "增强直连当前只支持已开放到局域网的世界。独立服务端请使用原有点对点、手动直连或中继。";
inline constexpr std::string_view kAcceptEula = "请先阅读并同意 Minecraft EULA";
inline constexpr std::string_view kServerNeedsVanilla =
    "独立开服当前支持原版实例；带模组实例请使用世界联机，避免以原版服务端加载模组存档。";
inline constexpr std::string_view kChooseWorld = "请选择存档";
inline constexpr std::string_view kBadDirectAddress = "请填写好友能够访问的 IPv4、IPv6 或域名";

inline constexpr std::size_t kMaxAddressBytes = 253;
inline constexpr std::uint32_t kMaxPlayers = 20;

// The arguments of a hosting start.
struct StartRequest {
  std::string instance;
  std::string mode;     // "world" or "server"
  std::string network;  // "relay", "direct", "p2p" or "terracotta"
  std::optional<std::string> world;
  std::uint16_t port = 0;  // 0: none (world) or a free one (server)
  std::uint8_t max_players = 0;
  std::uint32_t memory_mb = 0;  // 0: automatic
  std::optional<std::string> address;
  bool accept_eula = false;
  bool offline_identity = false;
  std::string p2p_method = "auto";
};

std::string_view default_p2p_method();

// The request from an object (only its eleven keys) or an array of 10 or 11
// member values in order (the P2P method may be left out). A refusal says
// why: the unknown key with the eleven accepted, the first missing required
// member, a wrong type or a number out of its range, the array's length.
Result<StartRequest> start_request_from(const json::value& value);

// Checks 2 to 7 of a start, in order: mode, network and players; memory;
// the P2P method; Terracotta only for opened worlds; what a dedicated server
// needs (EULA, a vanilla instance, a save); the address of a direct start.
Result<void> check_start_request(state::AppState& state, const StartRequest& request);

// The direct address rule: present, at most 253 bytes, none of CR, LF, "/",
// "\", "@" or space, and a colon only as part of an IPv6 literal.
bool valid_direct_address(std::string_view address);

}  // namespace multiplayer
