#pragma once
// The host's themes and page backgrounds, kept without the core: the same
// rule set as the core's under the host's own table of sentences and
// switches, the library file in the host's compact form, and background
// pictures imported here even while a core runs.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/themes/theme_rules.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace engine {

inline constexpr std::string_view kCurrentRadiusInvalid = "主题圆角无效";
inline constexpr std::string_view kCurrentColoursInvalid = "主题配色无效";
inline constexpr std::string_view kBackgroundsOutside = "背景目录不能指向启动器目录之外";

// The host's side of the theme rules.
const accounts::themes::ThemeRules& host_theme_rules();

// The frame size libturbojpeg reads from a JPEG header (baseline and
// progressive frames).
std::optional<accounts::themes::PictureSize> turbojpeg_header(std::string_view jpeg);

struct Theme {
  std::string id;
  std::string name;
  double radius = 0;
  std::map<std::string, std::string> colors;
  json::object backgrounds;  // left out of the JSON when empty
};
json::value theme_json(const Theme& theme);

json::array builtin_themes();
double contrast(std::string_view a, std::string_view b);
Result<json::value> validate_theme(const json::value& theme);

// {"selected", "themes"} of root/themes/library.json.
Result<json::value> ThemeLibrary(const std::filesystem::path& root);

// Replaces the custom themes and the selection; the caller runs it only
// while no core does.
Result<void> SaveThemeLibrary(const std::filesystem::path& root, std::string_view selected,
                              std::span<const json::value> themes);

// The selected theme, else the first built-in one.
Result<Theme> CurrentTheme(const std::filesystem::path& root);

// root/themes/backgrounds, made when missing and resolved; never outside root.
Result<std::filesystem::path> background_directory(const std::filesystem::path& root);

Result<std::string> BackgroundImage(const std::filesystem::path& root, std::string_view id);

// One import at a time in the whole host process.
Result<std::string> ImportBackground(const std::filesystem::path& root, std::string_view image,
                                     std::span<const std::string> kept_ids);

}  // namespace engine
