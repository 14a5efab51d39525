#pragma once
// A pass over a schematic's NBT bytes that builds nothing: it checks the
// structure, nesting, node count and lengths, and charges an estimate of
// what decoding would hold against the budget in force, so that the decoder
// only ever sees a document it can afford.

#include <string_view>

#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

inline constexpr std::string_view kScanIncomplete = "原理图 NBT 数据不完整";
inline constexpr std::string_view kAllocationOverflow = "NBT 结构过大";
inline constexpr std::string_view kAllocationExceeded = "NBT 结构占用过多内存，已停止预览。";
inline constexpr std::string_view kArrayTooLarge = "NBT 数组过大，已停止预览。";
inline constexpr std::string_view kTooManyNodes = "NBT 层级或节点过多，已停止预览。";
inline constexpr std::string_view kBadTag = "原理图包含无效的 NBT 标签。";
inline constexpr std::string_view kScanListTooLarge = "NBT 列表过大，已停止预览。";
inline constexpr std::string_view kNoRoot = "原理图缺少 NBT 根结构。";
inline constexpr std::string_view kTrailingBytes = "原理图尾部包含额外数据，未生成预览。";

inline constexpr std::size_t kMaxScanDepth = 32;
inline constexpr std::uint32_t kMaxScanNodes = 100'000;
inline constexpr std::uint32_t kMaxScanListItems = 100'000;
inline constexpr std::size_t kTagCharge = 128;

// The whole stream: one named root compound and nothing after it.
ParseResult<void> scan(std::string_view bytes);

}  // namespace worlds::schematics
