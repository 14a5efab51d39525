#pragma once
// Microsoft sign-in by device code: the code for the page to show, polling
// until the player has approved it, signing out, the sign-in page, and the
// game-services token a launch plays with.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts::account {

inline constexpr std::string_view kClientIdMissing =
    "请在设置中填写自己的 Microsoft 公共客户端应用 ID，并启用设备代码流及 Minecraft API 权限。";
// Offline no sign-in code can be asked for: the player needs to know it is
// the internet that is missing, not what else offline still allows.
inline constexpr std::string_view kSigninNeedsInternet =
    "登录 Microsoft 账号需要联网。连接网络后再登录。";
inline constexpr std::string_view kDeviceCodeUnreachable = "无法连接 Microsoft 登录服务";
inline constexpr std::string_view kDeviceCodeStep = "设备登录请求";
inline constexpr std::string_view kSigninLockBroken = "登录锁定失败";
inline constexpr std::string_view kNoSignin = "请先开始登录";
inline constexpr std::string_view kCodeExpired = "登录代码已过期，请重新登录。";
inline constexpr std::string_view kSigninBroken = "登录状态失效";
inline constexpr std::string_view kPollUnreachable = "Microsoft 登录连接失败";
inline constexpr std::string_view kPollReplyInvalid = "Microsoft 登录响应无效";
inline constexpr std::string_view kSigninRefused =
    "Microsoft 登录未完成。代码可能过期或授权被拒绝，请重新登录。";
inline constexpr std::string_view kSessionCorrupt = "账户凭据损坏，请重新登录";
inline constexpr std::string_view kSessionTokenMissing = "账户令牌缺失";
inline constexpr std::string_view kRefreshCredentialMissing = "刷新凭据缺失";
inline constexpr std::string_view kRefreshUnanswered = "账户刷新失败，请重新登录";
inline constexpr std::string_view kRefreshStep = "刷新 Microsoft 账户";
inline constexpr std::uint64_t kTokenReuseMarginSeconds = 120;

// Asks for a device code: {user_code, verification_uri, expires_in, interval}.
boost::asio::awaitable<Result<json::value>> begin_login(state::AppState& state);

// {pending: true} while the player has not approved the code yet, at most one
// token request per interval; {pending: false} once the account is stored.
boost::asio::awaitable<Result<json::value>> poll_login(state::AppState& state);

// Forgets the Microsoft account and its session.
Result<void> sign_out(state::AppState& state);

// Opens the device sign-in page in the browser.
Result<void> open_login_page();

// The game-services token of the stored session: reused while it has more
// than two minutes left, otherwise the whole chain is refreshed.
boost::asio::awaitable<Result<std::string>> valid_game_token(state::AppState& state);

}  // namespace accounts::account
