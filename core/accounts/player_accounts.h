#pragma once
// Player accounts as a launch needs them: the active account, and the
// external authentication servers of the Yggdrasil-style API used with the
// authentication agent (their address rules, client, requests, discovery and
// metadata cache).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kNoActiveAccount = "请先在「玩家账号」中添加并选择一个账号。";
inline constexpr std::string_view kServerAddressInvalid = "请输入有效的外置登录 API 地址。";
inline constexpr std::string_view kServerAddressNotPlain =
    "外置登录地址须使用 HTTPS，且不能包含用户名、密码、查询参数或片段。";
inline constexpr std::string_view kClientFailed = "无法创建登录连接";
inline constexpr std::string_view kRequestAddressInvalid = "认证地址无效";
inline constexpr std::string_view kServerUnreachable =
    "无法连接外置认证服务，请检查网络和认证地址。";
inline constexpr std::string_view kCredentialsRejected =
    "登录凭据无效或已过期，请检查账号和密码后重新登录。";
inline constexpr std::string_view kTooManyAttempts = "登录尝试过于频繁，请稍后重试。";
inline constexpr std::string_view kRedirected =
    "认证接口发生跳转，请填写最终的 HTTPS API 地址后重试。";
inline constexpr std::string_view kRequestLabel = "外置登录";
inline constexpr std::string_view kReplyTooLarge = "认证服务响应过大。";
inline constexpr std::string_view kReplyInterrupted = "认证服务响应中断，请重试。";
inline constexpr std::string_view kReplyNotJson = "认证服务返回格式不正确，请检查 API 地址。";
inline constexpr std::string_view kServerUnreadable = "无法读取认证服务，请检查 HTTPS API 地址。";
inline constexpr std::string_view kServerReadLabel = "读取认证服务";
inline constexpr std::string_view kLocationInvalid = "认证地址指示无效";
inline constexpr std::string_view kMetadataUnreachable = "无法读取认证服务元数据";
inline constexpr std::string_view kMetadataUnavailable = "认证服务元数据不可用";
inline constexpr std::string_view kNotYggdrasil =
    "这个地址未返回 Yggdrasil 服务信息，请填写皮肤站提供的外置登录 API 地址。";
inline constexpr std::string_view kProfileIdMissing = "角色 UUID 缺失";
inline constexpr std::string_view kProfileIdInvalid = "角色 UUID 格式无效";
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;

// The account whose id is the active account id.
Result<state::PlayerAccount> active(const state::Database& database);

// Mirrors the active account into the settings' player name and the legacy
// Microsoft account record; every account change runs it on its copy.
void sync_active(state::Database& database);

// The API location an address names: https, a host, no credentials, query
// or fragment, a path ending in "/".
Result<std::string> server_url(std::string_view address);

// A new client for authentication servers: no redirects, or at most 4.
Result<net::Client> auth_client(bool follow_redirects);

// The cached metadata of an API location: cache/auth-servers/<sha256>.json.
std::filesystem::path metadata_path(const std::filesystem::path& data_dir, std::string_view server);

// A UUID text in any usual form as 32 lower-case hexadecimal digits.
std::optional<std::string> uuid_digits(std::string_view text);

// The "id" of a profile object, as 32 lower-case hexadecimal digits.
Result<std::string> profile_id(const json::value& profile);

// POSTs `body` as JSON to the API location's "authserver/<endpoint>".
boost::asio::awaitable<Result<json::value>> request(net::Client client, std::string api_location,
                                                    std::string endpoint, json::value body);

// The server's API location (following its API-location header) and its
// metadata, which is cached.
boost::asio::awaitable<Result<std::pair<std::string, json::value>>> discover(
    std::filesystem::path data_dir, std::string address);

// Sets the name of the account with that id (an absent one is left alone),
// through the state's update-and-save.
boost::asio::awaitable<Result<void>> set_account_name(state::AppState& state,
                                                      std::string account_id, std::string name);

}  // namespace accounts
