#pragma once
// The block sections of one chunk as every layout the game has used stores
// them: palettes with indices packed in either way (by the chunk's data
// version), and the pre-flattening numeric ids with their Data and Add
// nibbles. Each section comes out as its state texts, resolved once per
// palette entry or id pair, and one index per cell.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/worlds/nbt.h"

namespace worlds {

inline constexpr std::string_view kSectionWithoutY = "区块分段高度缺失";
inline constexpr std::string_view kBadPaletteSize = "区块调色板大小无效";
inline constexpr std::string_view kNoBlockData = "区块缺少方块数据";
inline constexpr std::string_view kBlockDataMismatch = "区块方块数据长度与调色板不匹配。";
inline constexpr std::string_view kIndexOutsidePalette = "区块引用了不存在的方块";
inline constexpr std::string_view kLegacyBlocksLength = "旧版区块方块数据长度无效";
inline constexpr std::string_view kLegacyDataLength = "旧版区块附加数据长度无效";
inline constexpr std::string_view kLegacyAddLength = "旧版区块扩展 ID 长度无效";

// The first data version whose block indices never span two longs.
inline constexpr std::int32_t kNonSpanningVersion = 2529;

struct Section {
  std::int32_t y = 0;                // the section's height, in sections
  std::vector<std::string> states;   // block state texts
  std::vector<std::uint16_t> cells;  // an index into states per cell, y * 256 + z * 16 + x
  bool numeric = false;              // read from pre-flattening numeric ids
};

// The chunk's "Level" compound when it has one, else the root.
const Tag& chunk_level(const Tag& root);

// Decodes the sections of the chunk in list order and hands each to `visit`;
// sections without any block data are passed over. The first failure, of a
// section or of `visit`, ends the walk.
Result<void> visit_sections(const Tag& root, const std::function<Result<void>(Section&)>& visit);

}  // namespace worlds
