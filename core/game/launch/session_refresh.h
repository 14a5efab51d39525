#pragma once
// The identity a game starts with: a Microsoft account's stored session
// reused or refreshed, an external server's token validated or refreshed and
// its agent arguments, an offline account's name-based uuid. Tokens come
// from and go back to the keychain only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/records.h"
#include "core/state/result.h"

class AppState;

namespace minecraft {

inline constexpr std::string_view kSessionCorrupt = "账户凭据损坏，请重新登录";
inline constexpr std::string_view kSessionTokenMissing = "账户令牌缺失";
inline constexpr std::string_view kRefreshCredentialMissing = "刷新凭据缺失";
inline constexpr std::string_view kRefreshUnanswered = "账户刷新失败，请重新登录";
inline constexpr std::string_view kRefreshStep = "刷新 Microsoft 账户";
inline constexpr std::string_view kAccountRemoved = "账号已被移除";
inline constexpr std::string_view kAccountReadFailed = "读取账号失败";
inline constexpr std::string_view kExternalCredentialUnavailable =
    "外置登录凭据不可用，请在「玩家账号」中重新登录。";
inline constexpr std::string_view kExternalCredentialCorrupt = "外置登录凭据损坏，请重新登录。";
inline constexpr std::string_view kExternalCredentialIncomplete = "外置登录凭据不完整";
inline constexpr std::string_view kExternalProfileChanged =
    "外置账号角色已变更，请重新登录；此次没有切换角色。";
inline constexpr std::string_view kExternalTokenMissing = "认证令牌缺失";
inline constexpr std::string_view kExternalNameInvalid = "角色名无效";
inline constexpr std::string_view kExternalServerMoved =
    "认证服务 API 地址发生变化，请在「玩家账号」中重新添加账号。";
inline constexpr std::string_view kExternalMetadataNotCached =
    "认证服务信息尚未缓存，请联网登录一次后再离线启动。";
inline constexpr std::string_view kExternalMetadataInvalid = "认证服务缓存无效，请重新登录。";
inline constexpr std::uint64_t kTokenReuseMarginSeconds = 120;
inline constexpr std::size_t kMaxExternalTokenBytes = 8192;

struct LaunchIdentity {
  std::string player_name;
  std::string uuid;
  std::string access_token = "0";
  std::string user_type = "legacy";
  std::vector<std::string> account_arguments;  // JVM arguments of an external server
};

// Settles the identity of `account` for a launch; no request is made when
// the launch is not online.
boost::asio::awaitable<Result<LaunchIdentity>> settle_account(AppState& state,
                                                              model::PlayerAccount account,
                                                              bool online);

}  // namespace minecraft
