#pragma once
// Accounts of external authentication servers: signing in with a name and a
// password, choosing one of the returned profiles, and at launch the token
// (validated or refreshed) and the agent arguments that point the game at
// the server.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account_list.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kCredentialsMissing = "请填写账号和密码。";
inline constexpr std::string_view kOriginalAccountGone = "原账号已被移除";
inline constexpr std::string_view kReloginChangesAccount =
    "重新登录时不能更换认证服务或账号，请另行添加。";
inline constexpr std::string_view kServerElsewhere =
    "认证服务位于另一个地址：{}"
    "。为保护密码，本次没有发送；如信任这个地址，请直接填写它后重新登录。";
inline constexpr std::string_view kNoLoginToken = "认证服务没有返回有效登录令牌";
inline constexpr std::string_view kNoProfiles =
    "此账号没有可用角色，请先在认证站创建角色，或检查原角色是否仍然存在。";
inline constexpr std::string_view kProfileNameInvalid = "认证服务返回的角色名无效";
inline constexpr std::string_view kDefaultServerName = "外置认证服务";
inline constexpr std::string_view kPendingLockBroken = "登录状态锁定失败";
inline constexpr std::string_view kLoginExpired = "登录状态已过期，请重新登录。";
inline constexpr std::string_view kProfileNotOffered = "请选择此次登录返回的角色";
inline constexpr std::string_view kOtherProfileReturned = "认证站返回了不同角色，账号未保存。";
inline constexpr std::string_view kNameInvalid = "角色名无效";
inline constexpr std::string_view kOriginalAccountChanged = "原账号已变更，请重新添加。";
inline constexpr std::string_view kTokenMissing = "认证令牌缺失";
inline constexpr std::string_view kSaveFailed = "登录已完成，但账号记录保存失败：{}。请重新登录。";
inline constexpr std::string_view kCredentialUnavailable =
    "外置登录凭据不可用，请在「玩家账号」中重新登录。";
inline constexpr std::string_view kCredentialCorrupt = "外置登录凭据损坏，请重新登录。";
inline constexpr std::string_view kCredentialIncomplete = "外置登录凭据不完整";
inline constexpr std::string_view kProfileChanged =
    "外置账号角色已变更，请重新登录；此次没有切换角色。";
inline constexpr std::string_view kServerMoved =
    "认证服务 API 地址发生变化，请在「玩家账号」中重新添加账号。";
inline constexpr std::string_view kMetadataNotCached =
    "认证服务信息尚未缓存，请联网登录一次后再离线启动。";
inline constexpr std::string_view kMetadataCacheInvalid = "认证服务缓存无效，请重新登录。";
inline constexpr std::size_t kMaxTokenBytes = 8192;
inline constexpr std::size_t kMaxLoginNameBytes = 256;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxProfiles = 50;
inline constexpr std::size_t kMaxServerNameChars = 80;
inline constexpr std::uint64_t kPendingLifetimeSeconds = 300;
inline constexpr std::size_t kPendingClearAt = 4;

// Discovers the server and signs in: {login_id, profiles, server_name,
// server_url}. The password is sent only to the API location on the host
// the player typed, and is wiped when the operation ends.
boost::asio::awaitable<Result<json::value>> external_account_login(
    state::AppState& state, std::string server, std::string username, std::string password,
    std::optional<std::string> target_id);

// Keeps the chosen profile of a pending login as an account; the pending
// login is used up whether this succeeds or not.
boost::asio::awaitable<Result<AccountList>> save_external_account(state::AppState& state,
                                                                  std::string login_id,
                                                                  std::string profile);

// Drops a pending login; never fails.
Result<void> cancel_external_login(std::string login_id);

// The access token a launch plays with: the stored one while the server
// accepts it, otherwise a refreshed one.
boost::asio::awaitable<Result<std::string>> external_token(state::AppState& state,
                                                           const state::PlayerAccount& account);

// The three JVM arguments of the authentication agent for this account.
boost::asio::awaitable<Result<std::vector<std::string>>> external_args(
    state::AppState& state, const state::PlayerAccount& account, bool online);

}  // namespace accounts
