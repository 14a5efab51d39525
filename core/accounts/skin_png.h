#pragma once
// The one rule for skin images: what is accepted, and the cleaned PNG that is
// stored and served in its place (8-bit samples, the size of a skin, no
// chunk beyond header, image data and end).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace accounts {

inline constexpr std::size_t kMaxSkinBytes = 1'048'576;
inline constexpr std::string_view kSkinTooLarge = "皮肤不能超过 1 MB";
inline constexpr std::string_view kSkinNotPng = "请选择有效的 PNG 皮肤";
inline constexpr std::string_view kSkinWrongSize = "皮肤尺寸必须为 64×64 或 64×32 像素";
inline constexpr std::string_view kSkinSizeInvalid = "皮肤大小无效";
inline constexpr std::string_view kSkinPixelsDamaged = "PNG 像素数据损坏";

// The cleaned PNG of `bytes`; the same input always gives the same bytes.
Result<std::string> clean_png(std::string_view bytes);

}  // namespace accounts
