#pragma once
// What the game stores per chunk, in the launcher's own vocabulary: one chunk
// read from an Anvil region file, block state texts from palettes and from
// pre-flattening numeric ids, the air test, flat map colours, two typed
// accessors for values, and the cancellation test of every long world job.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/worlds/nbt.h"

namespace worlds::world_export_data {

inline constexpr std::string_view kRegionUnreadable = "无法读取存档区块文件";
inline constexpr std::string_view kRegionHeaderShort = "区域文件头不完整";
inline constexpr std::string_view kBadLocation = "区域文件区块位置无效，未导出。";
inline constexpr std::string_view kBadLength = "区块长度无效";
inline constexpr std::string_view kExternalMissing = "外部区块文件缺失";
inline constexpr std::string_view kStoredTooLarge = "单个区块超过 8 MB，已停止以控制内存占用。";
inline constexpr std::string_view kUnsupportedCompression =
    "这个存档使用暂不支持的区块压缩方式，请使用 ZIP 导出。";
inline constexpr std::string_view kInflateFailed = "区块解压失败";
inline constexpr std::string_view kInflatedTooLarge = "区块解压后超过 8 MB，已停止导出。";
inline constexpr std::string_view kNameMissing = "区块方块名称缺失";
inline constexpr std::string_view kBadProperty = "方块属性无效";
inline constexpr std::string_view kBadStateText = "方块标识包含不支持的字符。";
inline constexpr std::string_view kLegacyUnmapped =
    "旧版方块 {}:{} 没有可靠的转换映射，请改用 ZIP 导出以保留原始内容。";
inline constexpr std::string_view kCancelled = "已取消导出，原存档保留。";

inline constexpr std::size_t kChunkCap = 8 * 1024 * 1024;
inline constexpr std::size_t kSector = 4096;

using Color = std::array<std::uint8_t, 3>;

// The chunk's root Compound; nothing when the chunk was never generated.
Result<std::optional<worlds::Tag>> chunk(const std::filesystem::path& dimension_folder,
                                         std::int32_t cx, std::int32_t cz);

// Whether two entries of a region file's location table (1,024 entries of a
// 24-bit sector offset and an 8-bit sector count) claim a sector in common.
// The game never lets two chunks share one, so such a file is damaged, and
// reading it as it stands could copy the same sectors up to 1,024 times.
bool locations_overlap(std::span<const unsigned char, 4096> locations);

// "namespace:name[key=value,...]" from a palette entry, properties sorted.
Result<std::string> state(const worlds::Tag& entry);

// The 1.13 state of a numeric block id and metadata, from the embedded table.
Result<std::string> legacy(std::uint16_t id, std::uint8_t meta);

bool air(std::string_view state_text);

Color color(std::string_view state_text);

// Byte, Short and Int, sign-extended; nothing for any other kind.
std::optional<std::int32_t> number(const worlds::Tag* value);

// A String's bytes when they are valid UTF-8.
std::optional<std::string> text(const worlds::Tag* value);

Result<void> cancelled(const base::CancelFlag& flag);

// Floor division and the non-negative remainder, as region coordinates need.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  return a - floor_div(a, b) * b;
}

}  // namespace worlds::world_export_data
