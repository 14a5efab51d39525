#pragma once
// Launcher themes: the built-in list, the rules every theme passes (its text
// contrast included), its normalised form, and the library file
// themes/library.json with the custom themes and the selection.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/themes/theme_rules.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace accounts::themes {

inline constexpr std::string_view kIdOrVersionInvalid = "主题标识或版本无效";
inline constexpr std::string_view kRadiusInvalid = "主题圆角须为 0–24";
inline constexpr std::string_view kColourMalformed = "主题颜色须使用 #RRGGBB";
inline constexpr std::string_view kTextContrastLow = "主题文字对比度不足 4.5:1，请调整配色";
inline constexpr std::string_view kButtonContrastLow = "主题按钮文字对比度不足 4.5:1";
inline constexpr std::string_view kLibraryTooLarge = "主题库超过大小限制";
inline constexpr std::string_view kLibraryMalformed = "本机主题库格式错误";
inline constexpr std::string_view kTooManyThemes = "最多保存 20 个自定义主题";
inline constexpr std::string_view kSelectedMissing = "找不到所选主题";

inline constexpr std::size_t kMaxLibraryBytes = 131072;
inline constexpr std::size_t kMaxCustomThemes = 20;
inline constexpr std::string_view kDefaultSelected = "ore";

// Colour keys in checking order.
inline constexpr std::string_view kColourKeys[] = {"background", "surface", "sidebar",  "text",
                                                   "muted",      "accent",  "onAccent", "border"};

// The built-in themes file as embedded in the program.
std::string_view builtins_text();

// The built-in themes as written (integer radii, not normalised); empty if
// the embedded text ever failed to read.
json::array builtins();

// The normalised theme, or the first rule it breaks.
Result<json::value> validate(const json::value& theme, const accounts::themes::ThemeRules& rules =
                                                           accounts::themes::core_rules());

// Relative luminance of a "#RRGGBB" colour, and the contrast ratio of two.
double luminance(std::string_view colour);
double contrast(std::string_view a, std::string_view b);

// The library file's content: the selection as stored (text in the strict
// reading, any value in the lax one) and the normalised custom themes.
struct LibraryDocument {
  json::value selected;
  std::vector<json::value> themes;
};

std::filesystem::path library_path(const std::filesystem::path& data_dir);

// Reads data_dir/themes/library.json: a missing file is {"ore", []}; every
// stored theme must validate, and nothing is dropped or repaired.
Result<LibraryDocument> read_library(const std::filesystem::path& data_dir,
                                     const accounts::themes::ThemeRules& rules);

// {"selected", "themes"} as a JSON value.
json::value library_value(const LibraryDocument& library);

// The library that replaces the stored one with `themes` as the custom list
// and `selected` as the selection, every theme validated and normalised.
Result<LibraryDocument> replacement_library(std::string_view selected,
                                            std::span<const json::value> themes,
                                            const accounts::themes::ThemeRules& rules);

}  // namespace accounts::themes
