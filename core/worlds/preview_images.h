#pragma once
// Small PNG pictures from unchecked sources: decoding with hard limits on
// the file, the picture and the decoder's memory, a nearest-neighbour
// thumbnail, and encoding back to PNG.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace worlds {

inline constexpr std::string_view kNotPng = "预览图片不是有效的 PNG，或文件过大。";
inline constexpr std::string_view kCorrupt = "预览图片损坏";
inline constexpr std::string_view kTooLarge = "预览图片尺寸超过限制。";
inline constexpr std::string_view kDecodedTooLarge = "预览图片解码大小超过限制";
inline constexpr std::string_view kDecodeFailed = "预览图片解码失败";
inline constexpr std::string_view kColourUnsupported = "预览图片颜色格式暂不支持。";
inline constexpr std::string_view kPixelCountInvalid = "预览图片像素数量无效。";

inline constexpr std::size_t kMaxInputBytes = 2'097'152;
inline constexpr std::uint32_t kThumbnailSide = 64;

// RGBA, 8 bits a channel, rows from the top: 4 * width * height bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

Result<Picture> decode(std::span<const std::uint8_t> png, std::uint32_t max_side,
                       std::uint64_t max_pixels);
Result<Picture> decode(std::string_view png, std::uint32_t max_side, std::uint64_t max_pixels);

// Longer side at most 64; never enlarged.
Picture shrink(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

Result<std::string> encode(std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> pixels);

// The same for RGB pixels: 3 * width * height bytes, written without alpha.
Result<std::string> encode_rgb(std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> pixels);

}  // namespace worlds
