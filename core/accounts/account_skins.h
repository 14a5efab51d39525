#pragma once
// The current skin of offline play ("skins/player.png" with its model in
// "skins/profile.json"), the official skin of a player, and the page
// commands that show, replace, download, import, export and reset it.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::size_t kLookupCap = 100'000;
inline constexpr std::string_view kPlayerInvalid = "请输入有效的角色名或 UUID";
inline constexpr std::string_view kLookupInvalid = "角色信息无效";
inline constexpr std::string_view kPlayerNotFound = "没有找到这个角色";
inline constexpr std::string_view kPlayerUuidInvalid = "角色 UUID 无效";
inline constexpr std::string_view kProfileInvalid = "角色资料无效";
inline constexpr std::string_view kNoSkinProperties = "此角色没有皮肤资料";
inline constexpr std::string_view kNoSkinSet = "这个角色尚未设置皮肤";
inline constexpr std::string_view kTexturesEncoding = "皮肤资料编码错误";
inline constexpr std::string_view kTexturesFormat = "皮肤资料格式错误";
inline constexpr std::string_view kSkinUrlInvalid = "角色皮肤地址无效";
inline constexpr std::string_view kModelInvalid = "请选择经典或纤细模型";
inline constexpr std::string_view kImportNotPlain = "请选择不超过 1 MB 的 PNG 文件";
inline constexpr std::string_view kNoCustomSkin = "还没有自定义皮肤";
inline constexpr std::string_view kImportedSource = "已上传到本机皮肤库";
inline constexpr std::string_view kPlayerSourcePrefix = "来自角色 ";

struct PlayerSkin {
  std::string png;  // as served; cleaning is the caller's
  std::string source;
  std::string model;
};

// A player's official skin, by name or UUID.
boost::asio::awaitable<Result<PlayerSkin>> download_player(state::AppState& state,
                                                           std::string player);

// Makes `bytes` the current skin; the caller holds the operation lock.
boost::asio::awaitable<Result<void>> store(state::AppState& state, std::string bytes,
                                           std::string source, std::string model);

// {image, model, source} of the current skin; never fails.
Result<json::value> skin_profile(state::AppState& state);

boost::asio::awaitable<Result<void>> skin_model(state::AppState& state, std::string model);
boost::asio::awaitable<Result<void>> skin_reset(state::AppState& state);
boost::asio::awaitable<Result<void>> skin_download(state::AppState& state, std::string player);
boost::asio::awaitable<Result<void>> skin_import(state::AppState& state, std::string path);
boost::asio::awaitable<Result<void>> skin_export(state::AppState& state, std::string path);

}  // namespace accounts
