#pragma once
// Page backgrounds of themes: JPEG pictures kept once each under
// themes/backgrounds, named by the SHA-256 of their bytes. The id rule, the
// check of a theme's `backgrounds`, the import with its prune down to the
// folder's budget, and the picture given back as a data URL.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/themes/theme_rules.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace accounts::themes::theme_backgrounds {

inline constexpr std::string_view kIdInvalid = "背景素材标识无效";
inline constexpr std::string_view kNotJpeg = "背景图片须先转换为 JPEG";
inline constexpr std::string_view kDataInvalid = "背景图片数据无效";
inline constexpr std::string_view kCacheInvalid = "背景图片缓存无效";

inline constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";
inline constexpr std::size_t kMaxBase64Characters = 360000;
inline constexpr std::size_t kMaxKeptIds = 10;
inline constexpr std::size_t kMaxPictureBytes = 262144;
inline constexpr std::uint32_t kMaxWidth = 1600;
inline constexpr std::uint32_t kMaxHeight = 1200;
inline constexpr std::uint64_t kFolderBudgetBytes = 67108864;
inline constexpr std::size_t kMaxBackgrounds = 10;

inline constexpr std::string_view kPageNames[] = {
    "home",  "instances", "instance", "mods",     "multiplayer",
    "cloud", "themes",    "accounts", "settings", "changelog"};

// "bg-" and 64 hexadecimal digits of either case.
bool valid_id(std::string_view id);

// The id an imported picture gets: "bg-" and its lower-case SHA-256.
std::string picture_id(std::string_view jpeg);

std::filesystem::path folder(const std::filesystem::path& data_dir);

// The normalised backgrounds object ({page: {blur, image, overlay}}), or
// the first rule it breaks.
Result<json::value> validate(
    const json::value& backgrounds,
    const accounts::themes::ThemeRules& rules = accounts::themes::core_rules());

// The JPEG bytes of a data URL from the page, checked against the caps.
Result<std::string> decode_picture(std::string_view image, std::size_t kept_ids,
                                   const accounts::themes::ThemeRules& rules);

// What an import needs of the program it runs in.
struct ImportSide {
  const accounts::themes::ThemeRules& rules;
  // The backgrounds folder (it may not exist yet).
  std::function<Result<std::filesystem::path>()> folder;
  // The stored custom themes, normalised.
  std::function<Result<std::vector<json::value>>()> stored_themes;
  // Writes a file whole or not at all.
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> write;
};

// Stores the picture of `image` unless it is stored already, first deleting
// the oldest pictures that neither a stored theme nor `keep_assets` names
// until the folder fits its budget; answers the picture's id. The caller
// serialises imports.
Result<std::string> import_picture(const ImportSide& side, std::string_view image,
                                   std::span<const std::string> keep_assets);

// The stored picture of `id` as a data URL. A link or any other file that is
// not a regular one is refused, never followed.
Result<std::string> picture_data_url(std::string_view id,
                                     const std::function<Result<std::filesystem::path>()>& folder,
                                     const accounts::themes::ThemeRules& rules);

}  // namespace accounts::themes::theme_backgrounds
