#pragma once
// The catalogue by name: a search by words and kind, the best hit for a
// name, and the install of one project's one fitting file (no dependencies),
// checked by its SHA-1 and handed to the content import.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/app_state.h"

namespace content::catalog::modrinth {

inline constexpr std::string_view kBadQuery = "搜索词须为 1–120 个字符。";
inline constexpr std::string_view kNothingFound = "Modrinth 上没有找到与「{}」匹配的内容。";
inline constexpr std::string_view kNoProjectId = "缺少项目 ID";
inline constexpr std::string_view kNoFilesList = "版本缺少文件";
inline constexpr std::string_view kNoFiles = "版本缺少可下载文件";
inline constexpr std::string_view kNoUrl = "缺少下载地址";
inline constexpr std::string_view kUnsafeFileName = "下载文件名不安全。";
inline constexpr std::string_view kModNotJar = "模组文件必须是 JAR。";
inline constexpr std::string_view kPackNotZip = "资源包需要 ZIP 文件。";
inline constexpr std::string_view kInstalled = "已从 Modrinth 安装「{}」到 {}（{} 个文件）";
// A primary file without a usable SHA-1 is never downloaded.
inline constexpr std::string_view kNoValidSha1 = "模组缺少有效SHA-1校验，未下载";

boost::asio::awaitable<Result<json::value>> search(state::AppState& state, std::string query,
                                                   std::string kind, std::uint32_t limit);

Result<json::value> pick_hit(const json::array& hits, std::string_view query,
                             std::optional<std::string_view> project);

std::vector<std::string> loader_facet(std::string_view loader, std::string_view kind);

Result<json::value> primary_file(const json::value& version);

Result<std::string> safe_filename(std::string_view name);

// Whether a catalogue SHA-1 is 40 hexadecimal digits.
bool valid_sha1(std::string_view text);

// The name of a downloaded file in "downloads/modrinth": a prefix of the
// project id's plain characters, "-", the safe file name.
std::string download_name(std::string_view project_id, std::string_view safe_name);

boost::asio::awaitable<Result<std::string>> install_for_instance(
    state::AppState& state, std::string instance_id, std::string kind, std::string query,
    std::optional<std::string> project, base::CancelFlag cancel);

// The commands.
boost::asio::awaitable<Result<json::value>> modrinth_search(state::AppState& state,
                                                            std::string query, std::string kind);
boost::asio::awaitable<Result<std::string>> modrinth_install(state::AppState& state, std::string id,
                                                             std::string kind, std::string query,
                                                             std::optional<std::string> project);

}  // namespace content::catalog::modrinth
