/*
 * A family reader turns a decoded tag tree into a ReadCells or a refusal, and the refusal's
 * sentence comes from the constants here, which are grouped as general, Sponge, Litematica and
 * legacy. The Sponge reader shows the path: it takes the box from small_dimensions, interns the
 * state names into the palette, fetches the packed cells through bytes, and rewrites them as
 * palette indices. The sentences are shown to the user, while callers that branch do so on the
 * Refusal kind passed beside them.
 */
#pragma once
// The three families of schematic files, each read from its decoded NBT into
// a box of palette indices; and the small readers they share.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/worlds/nbt.h"
#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

inline constexpr std::string_view kNotSchematic = "文件不是有效的 GZip/NBT 原理图。";
inline constexpr std::string_view kInflateFailed = "原理图解压失败，文件可能已损坏。";
// A sentence with "{}" has to pass through filled before it is shown, or the braces reach the
// user. filled replaces one placeholder, so a sentence here can carry one value and no more.
inline constexpr std::string_view kUnrecognised =
    "无法识别 {} 的方块结构，文件可能已损坏或使用暂不支持的格式。";
inline constexpr std::string_view kInflatedTooLarge =
    "原理图解压后超过 {} MB，为控制内存占用不生成预览。";
inline constexpr std::string_view kSideInvalid = "原理图任一边超过 {} 格或尺寸无效，不生成预览。";
inline constexpr std::string_view kVolumeOverflow = "原理图体积溢出";
inline constexpr std::string_view kVolumeTooLarge =
    "原理图体积超过 {} 格，不生成预览。文件仍可供游戏内模组使用。";
inline constexpr std::string_view kBlocksTooMany = "原理图非空气方块超过 {} 个，不生成预览。";
inline constexpr std::string_view kNoWidth = "缺少原理图宽度";
inline constexpr std::string_view kNoHeight = "缺少原理图高度";
inline constexpr std::string_view kNoLength = "缺少原理图长度";
inline constexpr std::string_view kNoBlockData = "原理图缺少方块数据。";
inline constexpr std::string_view kPaletteFull = "原理图调色板超过 4096 种方块，无法预览。";

inline constexpr std::string_view kNoSpongeVersion = "原理图缺少格式版本";
inline constexpr std::string_view kSpongeVersion =
    "暂不支持 Sponge v{} 格式，可导入保存但无法预览。";
inline constexpr std::string_view kNoV3Blocks = "Sponge v3 缺少 Blocks 结构";
inline constexpr std::string_view kNoPalette = "原理图缺少调色板。";
// Covers both ends of the range. read_sponge refuses an empty palette with it as malformed, but an
// oversized one as a fixed limit, so the sentence alone does not tell the two apart.
inline constexpr std::string_view kPaletteSize = "原理图调色板超过 4096 种方块或为空，无法预览。";
inline constexpr std::string_view kBadPaletteId = "调色板编号无效";
inline constexpr std::string_view kBadNameEncoding = "方块名称编码无效";
inline constexpr std::string_view kDuplicateId = "调色板存在重复编号，无法预览。";
inline constexpr std::string_view kVarintInvalid = "方块 varint 数据无效。";
inline constexpr std::string_view kVarintOverflow = "方块 varint 数据溢出。";
// Means the bytes ran out before the box was full; kBlockDataCount is the opposite case, bytes
// left over after the last cell. For a box of 8 cells, 7 one-byte varints give this sentence and 9
// give the other.
inline constexpr std::string_view kBlockDataShort = "原理图方块数据不完整";
inline constexpr std::string_view kUnknownId = "方块引用了不存在的调色板编号";
inline constexpr std::string_view kBlockDataCount = "方块数据数量与原理图尺寸不一致。";

inline constexpr std::string_view kNoLitematicaVersion = "Litematica 缺少格式版本";
inline constexpr std::string_view kLitematicaVersion =
    "暂不支持 Litematica v{}，可导入保存但无法预览。";
inline constexpr std::string_view kNoRegions = "Litematica 缺少 Regions 结构。";
// The 32 is written into the text, so it must change together with kMaxRegions.
inline constexpr std::string_view kRegionCount = "Litematica 区域为空或超过 32 个，不生成预览。";
inline constexpr std::string_view kNoRegionBox = "Litematica 缺少区域位置或尺寸";
// Ordered X, Y, Z, so an axis number from 0 to 2 picks its sentence.
inline constexpr std::array<std::string_view, 3> kBadRegionAxis{"区域 X 无效", "区域 Y 无效",
                                                                "区域 Z 无效"};
inline constexpr std::string_view kRegionVolumeOverflow = "区域体积溢出";
inline constexpr std::string_view kRegionsTooLarge =
    "Litematica 所有区域合计超过 {} 格，不生成预览。";
inline constexpr std::string_view kNoRegionPalette = "Litematica 缺少方块调色板。";
inline constexpr std::string_view kRegionPaletteSize = "Litematica 调色板为空或超过 4096 项。";
inline constexpr std::string_view kNoBlockStates = "Litematica 缺少 BlockStates 数据。";
inline constexpr std::string_view kBlockStatesLength = "Litematica 位压缩数据长度与尺寸不一致。";
inline constexpr std::string_view kStateOutOfPalette = "Litematica 方块编号超出调色板";
inline constexpr std::string_view kNoStateName = "Litematica 方块名称缺失";
inline constexpr std::string_view kTooManyProperties = "方块属性过多，无法预览。";
inline constexpr std::string_view kBadPropertyName = "方块属性名称无效";

inline constexpr std::string_view kAddUnsupported =
    "这个早期 Schematica Add 编码尚不支持，可导入保存。";
inline constexpr std::string_view kLegacyCount = "旧版原理图方块数量与尺寸不一致。";
inline constexpr std::string_view kAddBlocksLength = "AddBlocks 数据长度无效。";
inline constexpr std::string_view kLegacyMapTooLarge = "旧版调色板过大，无法预览。";
inline constexpr std::string_view kBadLegacyId = "旧版方块编号无效";
inline constexpr std::string_view kBadLegacyName = "旧版方块名称无效";

inline constexpr std::size_t kMaxRegions = 32;
inline constexpr std::size_t kMaxProperties = 32;
inline constexpr std::uint32_t kLegacyIds = 4096;

// A sentence with its one "{}" replaced.
std::string filled(std::string_view sentence, std::string_view value);
// Overload for limits and other counts, which spares the caller the conversion to text.
std::string filled(std::string_view sentence, std::uint64_t value);

// What a family reader hands to finish_states.
struct ReadCells {
  // The label shown to the user, with the version in it, such as "Sponge v2".
  std::string format;
  Dimensions box;
  StatePalette palette;
  // One entry per cell of the box, holding an index into palette and not the raw id from the file.
  // A reader has to translate raw ids first: a file that calls its second interned state 700 does
  // not store 700 here. Sixteen bits are enough as long as the palette stays within 65,536 states.
  std::vector<std::uint16_t> cells;
};

// The box from Width, Height and Length.
ParseResult<Dimensions> small_dimensions(const Tag& compound);

// The bytes of a byte-array child.
ParseResult<std::string_view> bytes(const Tag& compound, std::string_view key);

// The block state of one Litematica palette entry: its name, with its
// properties sorted inside "[...]".
ParseResult<std::string> tag_state(const Tag& entry);

// `container` is the root or its Schematic compound.
ParseResult<ReadCells> read_sponge(const Tag& container);
ParseResult<ReadCells> read_litematica(const Tag& root);
ParseResult<ReadCells> read_legacy(const Tag& root);

}  // namespace worlds::schematics
