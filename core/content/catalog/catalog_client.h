#pragma once
// Every conversation with the mod catalogue: one request function with its
// bounds (allow-list before and after, 15 s, 8 MiB counted as it arrives),
// the percent-encoding of path and query values, the content kinds and their
// project types, and search facet terms.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::catalog {

inline constexpr std::string_view kUserAgent = "Vantlock/0.6.22 (Minecraft launcher)";
inline constexpr std::size_t kMaxAnswerBytes = 8'388'608;

inline constexpr std::string_view kUnreachable =
    "无法连接 Modrinth。CurseForge 尚未配置发行方 API 密钥，请稍后重试。";
inline constexpr std::string_view kStatusContext = "Modrinth 请求";
inline constexpr std::string_view kInterrupted = "Modrinth 响应中断";
inline constexpr std::string_view kTooLarge = "Modrinth 响应超过 8 MB 限制。";
inline constexpr std::string_view kNotJson = "Modrinth 返回了无效数据。";
inline constexpr std::string_view kUnknownKind = "请选择模组、光影包或材质包。";

// "https://" + the catalogue host + "/v2".
std::string base_address();

// The parsed answer of base + `path` (already encoded): a GET, or a POST of
// `body` as JSON.
boost::asio::awaitable<Result<json::value>> api(state::AppState& state, std::string path,
                                                std::optional<json::value> body = std::nullopt);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string encode(std::string_view text);

// "mods" -> "mod", "resources" -> "resourcepack", "shaders" -> "shader".
Result<std::string> content_type(std::string_view kind);

// The folder of a kind in the game folder, and the word for its packs in
// messages; kinds other than "mods" and "shaders" read as "resources".
std::string_view kind_folder(std::string_view kind);
std::string_view kind_word(std::string_view kind);

// key, ":", the value as a JSON string literal.
std::string facet(std::string_view key, std::string_view value);

}  // namespace content::catalog

namespace content::catalog::modrinth {

inline constexpr std::string_view kNotUnderBase = "无效的 Modrinth API 地址";
inline constexpr std::string_view kUnknownKind = "内容类型须为 mods、shaders 或 resources。";

// A GET of a full URL, which must begin with the catalogue's base address.
boost::asio::awaitable<Result<json::value>> api_get(state::AppState& state, std::string url);

std::string urlencoding_lite(std::string_view text);

// The same mapping as `content::catalog::content_type`, with the by-name sentence.
Result<std::string> project_type(std::string_view kind);

}  // namespace content::catalog::modrinth
