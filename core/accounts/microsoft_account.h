#pragma once
// The Microsoft account chain: a Microsoft token becomes an Xbox Live user
// token, an XSTS token, a game-services token and the player's profile; the
// session kept in the keychain and the account in state.json follow.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/accounts/account_http.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts::account {

inline constexpr std::string_view kSessionSecret = "microsoft-session";
inline constexpr std::string_view kAccountId = "legacy-microsoft";
inline constexpr std::string_view kScope = "XboxLive.signin offline_access";
inline constexpr std::string_view kStepFailed = "{}失败（HTTP {}），请重新登录并确认拥有 Java 版。";
inline constexpr std::string_view kStepReplyInvalid = "{}返回数据格式错误";
inline constexpr std::string_view kNoMicrosoftToken = "Microsoft 没有返回访问令牌";
inline constexpr std::string_view kXboxUnreachable = "Xbox 连接失败";
inline constexpr std::string_view kXboxTokenMissing = "Xbox 令牌缺失";
inline constexpr std::string_view kXstsUnreachable = "XSTS 连接失败";
inline constexpr std::string_view kXboxClaimsMissing = "Xbox 账户信息缺失";
inline constexpr std::string_view kXstsTokenMissing = "XSTS 令牌缺失";
inline constexpr std::string_view kGameLoginUnreachable = "Minecraft 登录连接失败";
inline constexpr std::string_view kGameTokenMissing = "Minecraft 令牌缺失";
inline constexpr std::string_view kProfileUnreachable = "无法读取 Minecraft 账户";
inline constexpr std::string_view kPlayerNameMissing = "玩家名缺失";
inline constexpr std::string_view kPlayerUuidMissing = "玩家 UUID 缺失";
inline constexpr std::string_view kRefreshTokenMissing = "刷新令牌缺失，请重新授权";

// The decoded body of a successful reply of the named step.
Result<json::value> json_response(const accounts::Reply& reply, std::string_view step);

// The token request of the identity platform ("<base>/token") with its form.
net::Request token_request(std::string form);

// Runs the chain for a decoded Microsoft token reply and stores the session
// and the account; the new game-services token. Make the account active when
// asked.
boost::asio::awaitable<Result<std::string>> complete(state::AppState& state,
                                                     json::value token_reply, bool make_active);

}  // namespace accounts::account
