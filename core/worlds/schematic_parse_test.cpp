/*
 * Runs parse over generated schematic files and checks either the resulting Grid or the exact
 * refusal. Small builders assemble NBT documents as JSON, helpers from the test support code write
 * them out as files, and run_cases reads those back, applies any byte patch and budget, and
 * compares. The tables cover the scan limits and the Sponge, Litematica and legacy readers, often
 * with a pair of rows on either side of a limit. Separate tests cover the choice of budget, its
 * nesting and threading, and the pixels of the thumbnail.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "core/base/base64.h"
#include "core/worlds/compression.h"
#include "core/worlds/preview_images.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/schematic_scan.h"
#include "core/worlds/world_export_data.h"
#include "tests/support/https_fake.h"
#include "tests/support/schematic_files.h"
#include "tests/support/temp_dir.h"

namespace worlds::schematics {
namespace {

using namespace test_support::nbt_json;
using test_support::nbt_json::list;
using test_support::nbt_json::string;

// One-letter names keep the long positional rows below readable. They give the refusal kind a row
// expects.
constexpr Refusal M = Refusal::malformed;
constexpr Refusal F = Refusal::fixed_limit;
constexpr Refusal B = Refusal::budget;

// Writes seven bits a byte, lowest first, with the high bit set while more follow. 300 becomes AC
// 02: its low seven bits are 2C, plus 80, and then 2 remains.
std::string varints(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t v : values) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The sides are Short tags, so a negative argument reaches the parser as a large unsigned side.
Entries box(int w, int h, int l) {
  return {{"Width", short_(w)}, {"Height", short_(h)}, {"Length", short_(l)}};
}

// Appends without looking for repeated names, so an entry in both lists is written twice.
Entries joined(Entries a, const Entries& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Sponge v1 document (version 2 files come from their own writer below).
json::value sponge(int version, Entries size, Entries palette, std::string_view data,
                   Entries extra = {}) {
  // Palette and BlockData sit beside the sides at the root, as version 1 has them. The extra
  // entries go last, after everything the reader needs.
  Entries root = joined({{"Version", int_(version)}}, size);
  root.push_back({"Palette", compound(palette)});
  root.push_back({"BlockData", byte_array(data)});
  return root_document(compound(joined(root, extra)));
}

// The smallest document here that parses. Tests of limits add a Pad or Deep entry to it, so that
// the addition alone decides the outcome.
json::value one_stone(Entries extra = {}) {
  return sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(0)}}, varints({0}), std::move(extra));
}

json::value sponge3(Entries blocks) {
  // Version 3 wraps the document in a Schematic compound and moves palette and data into Blocks.
  // The box is fixed at 2 x 1 x 1, so the data needs two entries.
  return root_document(
      compound({{"Schematic", compound(joined(joined({{"Version", int_(3)}}, box(2, 1, 1)),
                                              {{"Blocks", compound(blocks)}}))}}));
}

json::value state(std::string_view name, Entries properties = {}) {
  Entries entry{{"Name", string(name)}};
  // With no properties the tag is left out altogether, not written as an empty compound.
  if (!properties.empty()) entry.push_back({"Properties", compound(properties)});
  return entries(entry);
}

json::array states(std::initializer_list<std::string_view> names) {
  json::array out;
  for (auto name : names) out.push_back(state(name));
  return out;
}

json::value region(json::value position, json::value size, json::array palette,
                   std::span<const std::uint32_t> values, std::optional<unsigned> bits = {}) {
  // Unless a width is given, it is the bits needed for the highest palette index, and at least 2:
  // 5 entries have highest index 4 and take 3 bits, while 1 or 2 entries take 2.
  const unsigned b = bits.value_or(std::max(
      2u, static_cast<unsigned>(std::bit_width(palette.size() > 0 ? palette.size() - 1 : 0))));
  const auto longs = test_support::pack_bits(values, b);
  return compound({{"Position", position},
                   {"Size", size},
                   {"BlockStatePalette", list("compound", palette)},
                   {"BlockStates", long_array(longs)}});
}

json::value litematic(int version, Entries regions) {
  // Carries Version next to Regions, so these documents also depend on parse testing for Regions
  // before it tests for Version.
  return root_document(compound({{"Version", int_(version)},
                                 {"MinecraftDataVersion", int_(2586)},
                                 {"Metadata", compound({{"Name", string("test")}})},
                                 {"Regions", compound(regions)}}));
}

json::value legacy(int w, int h, int l, std::string_view blocks, std::string_view data,
                   Entries extra = {}) {
  // The extra entries follow the arrays; the rows use them for AddBlocks and the two kinds of id
  // mapping.
  return root_document(compound(joined(joined(box(w, h, l), {{"Materials", string("Alpha")},
                                                             {"Blocks", byte_array(blocks)},
                                                             {"Data", byte_array(data)}}),
                                       extra)));
}

// One row of a table. Rows are filled in by position, so a new field belongs at the end, and the
// order of the existing ones must not change.
struct Case {
  std::string label;
  json::value doc;  // written by the peer; null when `raw` is used
  std::string raw;
  // Has no effect on a raw row, and is overridden when the row has a patch.
  bool gzip = true;
  // The text to find and its replacement. NBT names carry a length prefix, so the two must be
  // equally long for the document to stay well formed; "QQ" gives way to two bytes.
  std::pair<std::string, std::string> patch{};  // on the plain bytes the peer wrote
  // When unset, the case runs under the budget already in force.
  std::optional<RenderBudget> budget{};
  std::string error{};  // empty when the parse succeeds
  // Compared only when `error` is set, and malformed unless the row says otherwise.
  Refusal kind = M;
  // Called with the grid after a successful parse; a row that expects an error does not reach it.
  std::function<void(const Grid&)> check{};
  // Appears in the sentence for an unrecognised structure, and so matters to the row that expects
  // that sentence.
  std::string extension = "schem";
};

// Resolves cells to names in cell order, so a test can state what lies where without relying on
// how the palette was numbered.
std::vector<std::string> names_of(const Grid& grid) {
  std::vector<std::string> out;
  for (std::uint16_t cell : grid.cells) out.push_back(grid.palette[cell]);
  return out;
}

// Writes the documents first, in one call, then parses case by case. A failed ASSERT returns from
// this function, so the rows after it are not run, while a failed EXPECT lets them go on.
void run_cases(std::vector<Case> cases) {
  test_support::TempDir dir;
  std::vector<test_support::NbtFile> files;
  // Files are named by the row's index, and raw rows leave gaps in the numbering. A patched row is
  // written uncompressed, because the text to replace could not be found in gzip data.
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].doc.is_null())
      files.push_back({dir / ("case-" + std::to_string(i)), cases[i].doc,
                       cases[i].gzip && cases[i].patch.first.empty()});
  ASSERT_TRUE(test_support::write_nbt_files(files));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    std::string bytes = c.raw;
    if (!c.doc.is_null()) {
      bytes = test_support::read_file(dir / ("case-" + std::to_string(i)));
      if (!c.patch.first.empty()) {
        const auto at = bytes.find(c.patch.first);
        // Without this, a patch whose text had gone from the document would leave the row testing
        // something else.
        ASSERT_NE(at, std::string::npos) << c.label;
        bytes.replace(at, c.patch.first.size(), c.patch.second);
      }
    }
    // Made anew in each pass, so one row's budget is put back before the next row starts.
    std::optional<BudgetGuard> guard;
    if (c.budget) guard.emplace(*c.budget);
    auto grid = parse(bytes, c.extension);
    if (c.error.empty()) {
      ASSERT_TRUE(grid) << c.label << ": " << grid.error().sentence;
      if (c.check) c.check(*grid);
    } else {
      ASSERT_FALSE(grid) << c.label;
      // Both parts are compared, since different checks can give the same kind, and one sentence
      // can come with different kinds: a side of 0 is malformed and a side of 513 is over budget,
      // in the same words.
      EXPECT_EQ(grid.error().sentence, c.error) << c.label;
      EXPECT_EQ(grid.error().kind, c.kind) << c.label;
    }
  }
}

// The innermost compound is the first level, so the loop wraps it levels - 1 times: deep(1) is an
// empty compound and deep(3) has two around it.
json::value deep(int levels) {
  json::value inner = compound({});
  for (int i = 1; i < levels; ++i) inner = compound({{"d", inner}});
  return inner;
}

// A list, not a byte array: its items count as tags, which is what the tag limit is measured with.
json::value byte_list(std::size_t n) {
  json::array items(n, json::value(0));
  return list("byte", std::move(items));
}

// Changes a copy of the default budget, so a row names only the limits it moves and the rest stay
// at their defaults.
RenderBudget with(std::function<void(RenderBudget&)> change) {
  RenderBudget budget = kDefaultBudget;
  change(budget);
  return budget;
}

TEST(SchematicScan, ContainerAndStructure) {
  // Sponge v1 1x1x1 has 8 tags: the root, Version, three sides, Palette,
  // its entry and BlockData. A Pad list of n bytes adds n + 1.
  constexpr std::size_t kOwnTags = 8;
  test_support::TempDir dir;
  // The uncompressed bytes, for the rows that append a byte or cut three off the end. Doing this
  // to gzip data would test the inflater instead.
  const std::string plain = test_support::nbt_bytes(dir.path(), one_stone(), false);
  ASSERT_FALSE(plain.empty());
  // The tag rows work out as follows: a list of 99,991 bytes adds 99,992 tags to the document's 8
  // and makes exactly 100,000, and one byte more is refused. Type 0d is 13, one past the last NBT
  // tag type. The count ff ff ff ff is -1; it is refused with the sentence for oversized arrays,
  // but as malformed and not as over budget. The hand-written NBT strings are given a length
  // because they contain zero bytes.
  run_cases({
      {"empty file", {}, "", false, {}, {}, std::string(kNotSchematic)},
      {"zip file", {}, "PK\x03\x04", false, {}, {}, std::string(kNotSchematic)},
      {"damaged gzip", {}, "\x1f\x8b\x08\x00garbage", false, {}, {}, std::string(kInflateFailed)},
      {"gzip of no compound",
       {},
       compress("\x08\x00\x00\x00\x00", Compression::gzip, 6),
       false,
       {},
       {},
       std::string(kNoRoot)},
      {"trailing byte", {}, plain + '\0', false, {}, {}, std::string(kTrailingBytes)},
      {"cut short",
       {},
       plain.substr(0, plain.size() - 3),
       false,
       {},
       {},
       std::string(kScanIncomplete)},
      {"bad tag type",
       {},
       std::string("\x0a\x00\x00\x0d\x00\x01"
                   "a\x00",
                   8),
       false,
       {},
       {},
       std::string(kBadTag)},
      {"negative count",
       {},
       std::string("\x0a\x00\x00\x07\x00\x01"
                   "a\xff\xff\xff\xff\x00",
                   12),
       false,
       {},
       {},
       std::string(kArrayTooLarge)},
      {"array at array_items",
       one_stone({{"Pad", byte_array(std::string(10, 'x'))}}),
       "",
       true,
       {},
       with([](auto& b) { b.array_items = 10; }),
       ""},
      {"array above array_items",
       one_stone({{"Pad", byte_array(std::string(11, 'x'))}}),
       "",
       true,
       {},
       with([](auto& b) { b.array_items = 10; }),
       std::string(kArrayTooLarge),
       B},
      {"allocation",
       one_stone(),
       "",
       true,
       {},
       with([](auto& b) { b.allocation = 1000; }),
       std::string(kAllocationExceeded),
       B},
      {"depth 32", one_stone({{"Deep", deep(32)}}), "", true, {}, {}, ""},
      {"depth 33",
       one_stone({{"Deep", deep(33)}}),
       "",
       true,
       {},
       {},
       std::string(kTooManyNodes),
       F},
      {"100,000 tags",
       one_stone({{"Pad", byte_list(100'000 - kOwnTags - 1)}}),
       "",
       true,
       {},
       {},
       ""},
      {"100,001 tags",
       one_stone({{"Pad", byte_list(100'000 - kOwnTags)}}),
       "",
       true,
       {},
       {},
       std::string(kTooManyNodes),
       F},
      {"list of 100,001",
       one_stone({{"Pad", byte_list(100'001)}}),
       "",
       true,
       {},
       {},
       std::string(kScanListTooLarge),
       F},
      {"unrecognised",
       root_document(compound({{"Foo", byte(1)}})),
       "",
       true,
       {},
       {},
       "无法识别 litematic 的方块结构，文件可能已损坏或使用暂不支持的格式。",
       M,
       {},
       "litematic"},
  });
}

TEST(SchematicScan, DecompressedSizeLimitIsExact) {
  // A document padded to exactly 1 MiB, and to one byte more.
  test_support::TempDir dir;
  // Measured from a real document, so the padding stays right if one_stone changes.
  const std::string base = test_support::nbt_bytes(dir.path(), one_stone(), false);
  ASSERT_FALSE(base.empty());
  constexpr std::size_t kMiB = 1'048'576;
  const std::size_t pad_header = 1 + 2 + 3 + 4;  // kind, name length, "Pad", count
  // The Pad entry costs 10 bytes before its content, so a base of 100 bytes would take 1,048,576 -
  // 100 - 10 = 1,048,466 bytes of padding.
  const std::size_t pad = kMiB - base.size() - pad_header;
  // The other two limits are raised well above the padding, so that the size limit is the one that
  // decides.
  const auto budget = with([](auto& b) {
    b.nbt_bytes = kMiB;
    b.array_items = 16'000'000;
    b.allocation = 64 * kMiB;
  });
  auto padded = [&](std::size_t n) {
    return one_stone({{"Pad", byte_array(std::string(n, 'p'))}});
  };
  // The gzip rows meet the limit while inflating, and the plain row meets it in the direct
  // comparison of the file's size. Both must give the same sentence, where 1 MB is nbt_bytes
  // divided by 1,048,576.
  run_cases({
      {"exactly nbt_bytes",
       padded(pad),
       "",
       true,
       {},
       budget,
       "",
       M,
       [](const Grid& g) { EXPECT_EQ(g.format, "Sponge v1"); }},
      {"one byte more",
       padded(pad + 1),
       "",
       true,
       {},
       budget,
       "原理图解压后超过 1 MB，为控制内存占用不生成预览。",
       B},
      {"plain file one byte more",
       padded(pad + 1),
       "",
       false,
       {},
       budget,
       "原理图解压后超过 1 MB，为控制内存占用不生成预览。",
       B},
  });
  // Checks the padding arithmetic itself. If the document were a byte short, the rows above would
  // no longer sit on the boundary.
  const std::string exact = test_support::nbt_bytes(dir.path(), padded(pad), false);
  EXPECT_EQ(exact.size(), kMiB);
}

TEST(SchematicSponge, Readers) {
  const std::vector<std::string> stone_air{"minecraft:stone", "minecraft:air"};
  // Some rows turn on small distinctions. An Int width of 0 counts as no width, but a Short of -1
  // reads as 65535 and is over budget. A Byte length is not accepted as a side. In a varint the
  // fifth byte holds bits 28 and up, so 15 is the most that fits in 32 bits and 0x10 overflows;
  // five bytes that all announce another are invalid. The unknown id 7 lies between the known ids
  // 5 and 9, so a test against the highest id would not catch it.
  std::vector<Case> cases = {
      {"v1",
       sponge(1, box(2, 1, 1), {{"minecraft:stone", int_(0)}, {"minecraft:dirt", int_(1)}},
              varints({1, 0})),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         EXPECT_EQ(g.format, "Sponge v1");
         EXPECT_EQ(g.dimensions, (Dimensions{2, 1, 1}));
         // The data is 1, 0, so the name with id 1 comes first, whatever the order of the palette
         // entries.
         EXPECT_EQ(names_of(g), (std::vector<std::string>{"minecraft:dirt", "minecraft:stone"}));
         EXPECT_EQ(g.blocks, 2u);
         // Two touching blocks hide one face each: 12 - 2 = 10.
         EXPECT_EQ(g.faces, 10u);
         EXPECT_TRUE(g.thumbnail.starts_with("data:image/png;base64,"));
       }},
      {"v3",
       sponge3({{"Palette", compound({{"minecraft:air", int_(0)}, {"minecraft:sand", int_(300)}})},
                {"Data", byte_array(varints({300, 0}))}}),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         EXPECT_EQ(g.format, "Sponge v3");
         // Id 300 takes two varint bytes and leaves a gap after 0, so ids in the file cannot be
         // used directly as palette indexes.
         EXPECT_EQ(names_of(g), (std::vector<std::string>{"minecraft:sand", "minecraft:air"}));
         EXPECT_EQ(g.blocks, 1u);
         // The face towards the air cell counts just like the five at the edge of the box.
         EXPECT_EQ(g.faces, 6u);
       }},
      {"names as written",
       sponge(1, box(4, 1, 1),
              {{"stone", int_(0)},
               {"minecraft:stone", int_(1)},
               {"minecraft:air", int_(2)},
               {"minecraft:structure_void", int_(3)}},
              varints({0, 1, 2, 3})),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         // The two spellings of stone stay separate entries, while air and structure_void both
         // have colour 0 and fall together on entry 0.
         EXPECT_EQ(g.palette,
                   (std::vector<std::string>{"minecraft:air", "stone", "minecraft:stone"}));
         // File ids 0, 1, 2, 3 become 1, 2, 0, 0, because entry 0 is reserved for air.
         EXPECT_EQ(g.cells, (std::vector<std::uint16_t>{1, 2, 0, 0}));
         // Leaving out the namespace changes the name that is kept but not the colour.
         EXPECT_EQ(g.colors[0], g.colors[1]);
         EXPECT_EQ(g.colors[2], 0u);
         EXPECT_EQ(g.colors[3], 0u);
       }},
      {"version text",
       root_document(compound(joined({{"Version", string("2")}}, box(1, 1, 1)))),
       "",
       true,
       {},
       {},
       std::string(kNoSpongeVersion)},
      {"version 4",
       root_document(compound(joined({{"Version", int_(4)}}, box(1, 1, 1)))),
       "",
       true,
       {},
       {},
       "暂不支持 Sponge v4 格式，可导入保存但无法预览。"},
      {"no width",
       root_document(
           compound({{"Version", int_(1)}, {"Height", short_(1)}, {"Length", short_(1)}})),
       "",
       true,
       {},
       {},
       std::string(kNoWidth)},
      {"int width 0",
       root_document(compound({{"Version", int_(1)},
                               {"Width", int_(0)},
                               {"Height", short_(1)},
                               {"Length", short_(1)}})),
       "",
       true,
       {},
       {},
       std::string(kNoWidth)},
      {"no height",
       root_document(compound({{"Version", int_(1)}, {"Width", int_(1)}, {"Length", short_(1)}})),
       "",
       true,
       {},
       {},
       std::string(kNoHeight)},
      {"byte length",
       root_document(compound(
           {{"Version", int_(1)}, {"Width", int_(1)}, {"Height", int_(1)}, {"Length", byte(1)}})),
       "",
       true,
       {},
       {},
       std::string(kNoLength)},
      {"short width -1",
       sponge(1, box(-1, 1, 1), {{"minecraft:stone", int_(0)}}, varints({0})),
       "",
       true,
       {},
       {},
       "原理图任一边超过 512 格或尺寸无效，不生成预览。",
       B},
      {"v3 without Blocks",
       root_document(
           compound({{"Schematic", compound(joined({{"Version", int_(3)}}, box(1, 1, 1)))}})),
       "",
       true,
       {},
       {},
       std::string(kNoV3Blocks)},
      {"no palette",
       root_document(compound(joined({{"Version", int_(1)}}, box(1, 1, 1)))),
       "",
       true,
       {},
       {},
       std::string(kNoPalette)},
      {"empty palette",
       sponge(1, box(1, 1, 1), {}, varints({0})),
       "",
       true,
       {},
       {},
       std::string(kPaletteSize)},
      {"palette id text",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", string("0")}}, varints({0})),
       "",
       true,
       {},
       {},
       std::string(kBadPaletteId)},
      {"palette id -1",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(-1)}}, varints({0})),
       "",
       true,
       {},
       {},
       std::string(kBadPaletteId)},
      {"name not UTF-8",
       sponge(1, box(1, 1, 1), {{"minecraft:QQ", int_(0)}}, varints({0})),
       "",
       true,
       {"minecraft:QQ", "minecraft:\xff\xfe"},
       {},
       std::string(kBadNameEncoding)},
      {"capital letter",
       sponge(1, box(1, 1, 1), {{"minecraft:Stone", int_(0)}}, varints({0})),
       "",
       true,
       {},
       {},
       std::string(kBadBlockName)},
      {"duplicate id",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(0)}, {"minecraft:dirt", int_(0)}},
              varints({0})),
       "",
       true,
       {},
       {},
       std::string(kDuplicateId)},
      {"no BlockData",
       root_document(compound(
           joined({{"Version", int_(1)}},
                  joined(box(1, 1, 1), {{"Palette", compound({{"minecraft:stone", int_(0)}})}})))),
       "",
       true,
       {},
       {},
       std::string(kNoBlockData)},
      {"six-byte varint",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(0)}}, "\x80\x80\x80\x80\x80"),
       "",
       true,
       {},
       {},
       std::string(kVarintInvalid)},
      {"fifth byte above 15",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(0)}}, "\x80\x80\x80\x80\x10"),
       "",
       true,
       {},
       {},
       std::string(kVarintOverflow)},
      {"data short",
       sponge(1, box(2, 1, 1), {{"minecraft:stone", int_(0)}}, varints({0})),
       "",
       true,
       {},
       {},
       std::string(kBlockDataShort)},
      {"unknown id",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(5)}, {"minecraft:dirt", int_(9)}},
              varints({7})),
       "",
       true,
       {},
       {},
       std::string(kUnknownId)},
      {"data left over",
       sponge(1, box(1, 1, 1), {{"minecraft:stone", int_(0)}}, varints({0, 0})),
       "",
       true,
       {},
       {},
       std::string(kBlockDataCount)},
  };
  // Ids 0 to 4096 are distinct and the names valid, so the number of entries is the one thing
  // wrong. The refusal is a fixed limit, which no budget moves.
  Entries big_palette;
  for (int i = 0; i < 4097; ++i)
    big_palette.push_back({"minecraft:b" + std::to_string(i), int_(i)});
  cases.push_back({"4097 palette entries",
                   sponge(1, box(1, 1, 1), big_palette, varints({0})),
                   "",
                   true,
                   {},
                   {},
                   std::string(kPaletteSize),
                   F});
  run_cases(std::move(cases));
}

TEST(SchematicSponge, VersionTwoFilesFromTheirOwnWriter) {
  test_support::TempDir dir;
  // A row with an empty error must parse, and is then compared with its own layout.
  struct File {
    test_support::SpongeLayout layout;
    std::optional<RenderBudget> budget;
    std::string error;
    Refusal kind = M;
  };
  // 110,000 cells with 100,001 of stone: one block over the default limit, and still far below the
  // default volume of 262,144, so the block count is what refuses it.
  std::vector<std::uint32_t> many(100 * 11 * 100, 0);
  std::fill(many.begin(), many.begin() + 100'001, 1);
  // 512 x 1 x 512 is exactly 262,144 cells and passes, 513 breaks the side limit, and 64 x 64 x 65
  // is 266,240 cells, over the volume limit with short sides. The volume and block rows come back
  // under the medium budget and must then parse, which shows that those limits belong to the
  // budget.
  const File files[] = {
      {{"1.16.4", 2, 1, 1, {"air", "stone"}, {0, 1}}},
      {{"1.16.4", 512, 1, 512, {"air", "stone"}, {}, 0}},
      {{"1.16.4", 513, 1, 512, {"air", "stone"}, {}, 1},
       {},
       "原理图任一边超过 512 格或尺寸无效，不生成预览。",
       B},
      {{"1.16.4", 64, 64, 65, {"air", "stone"}, {}, 1},
       {},
       "原理图体积超过 262144 格，不生成预览。文件仍可供游戏内模组使用。",
       B},
      {{"1.16.4", 64, 64, 65, {"air", "stone"}, {}, 1}, kMediumDetailBudget},
      {{"1.16.4", 100, 11, 100, {"air", "stone"}, many},
       {},
       "原理图非空气方块超过 100000 个，不生成预览。",
       B},
      {{"1.16.4", 100, 11, 100, {"air", "stone"}, many}, kMediumDetailBudget},
  };
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const File& file = files[i];
    const auto path = dir / ("file-" + std::to_string(i) + ".schem");
    ASSERT_TRUE(test_support::write_sponge2(file.layout, path)) << i;
    // Lives until the end of this pass, so the next file starts under the default budget again.
    std::optional<BudgetGuard> guard;
    if (file.budget) guard.emplace(*file.budget);
    auto grid = parse(test_support::read_file(path), "schem");
    if (!file.error.empty()) {
      ASSERT_FALSE(grid) << i;
      EXPECT_EQ(grid.error().sentence, file.error);
      EXPECT_EQ(grid.error().kind, file.kind);
      // A refused file has no grid, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(grid) << i << ": " << grid.error().sentence;
    EXPECT_EQ(grid->format, "Sponge v2");
    EXPECT_EQ(grid->dimensions, (Dimensions{file.layout.x, file.layout.y, file.layout.z}));
    // Layers are horizontal, so one holds x times z cells.
    const std::uint64_t layer = std::uint64_t{file.layout.x} * file.layout.z;
    // A layout without explicit blocks is filled by whole layers of stone: 64 x 65 with one layer
    // gives 4,160 blocks.
    const std::uint64_t blocks =
        file.layout.blocks.empty()
            ? layer * file.layout.layers
            : std::count(file.layout.blocks.begin(), file.layout.blocks.end(), 1u);
    EXPECT_EQ(grid->blocks, blocks) << i;
    // Drawn for small grids only.
    EXPECT_EQ(grid->thumbnail.empty(), grid->cells.size() > 262'144 || blocks > 100'000) << i;
    // Cell 0 is in the bottom layer, so a layout with any filled layer has stone there.
    const bool first_stone =
        file.layout.blocks.empty() ? file.layout.layers > 0 : file.layout.blocks[0] == 1;
    EXPECT_EQ(grid->palette[grid->cells[0]], first_stone ? "minecraft:stone" : "minecraft:air");
  }
}

TEST(SchematicLitematica, Readers) {
  // Values are indexes into a region's palette, where 1 is stone in the regions built by
  // stone_region; eight of them fill a 2 x 2 x 2 box.
  const std::uint32_t all_one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const std::uint32_t one = 1;
  const std::uint32_t three = 3;
  const std::uint32_t pair[2] = {1, 1};
  const std::uint32_t air_dirt[2] = {0, 1};
  auto stone_region = [&](json::value position, json::value size,
                          std::span<const std::uint32_t> v) {
    return region(std::move(position), std::move(size),
                  states({"minecraft:air", "minecraft:stone"}), v);
  };
  // Shared by the version rows and by the rows that need a sound region around one fault, such as
  // version 8 or 33 regions.
  const json::value simple = stone_region(vec3(0, 0, 0), vec3(2, 2, 2), all_one);
  std::vector<Case> cases;
  // The accepted versions must differ in nothing but the number in the format name.
  for (int version : {5, 6, 7})
    cases.push_back({"version " + std::to_string(version),
                     litematic(version, {{"main", simple}}),
                     "",
                     true,
                     {},
                     {},
                     "",
                     M,
                     [version](const Grid& g) {
                       EXPECT_EQ(g.format, "Litematica v" + std::to_string(version));
                       EXPECT_EQ(g.dimensions, (Dimensions{2, 2, 2}));
                       EXPECT_EQ(g.blocks, 8u);
                       // A solid 2 x 2 x 2 cube shows 4 faces on each of its 6 sides; those
                       // between blocks are not counted.
                       EXPECT_EQ(g.faces, 24u);
                     }});
  // One region more than the limit, each of them valid and in the same place. The limit must
  // refuse them by number, before their contents matter.
  Entries many_regions;
  for (int i = 0; i < 33; ++i) many_regions.push_back({"r" + std::to_string(i), simple});
  Entries many_properties;
  for (int i = 0; i < 33; ++i) many_properties.push_back({"p" + std::to_string(i), string("1")});
  // The single cell has value 1, so it uses the entry under test and not the air before it. That
  // entry therefore ends up last in the grid's palette, which the checks read with back().
  auto one_state = [&](json::value entry) {
    json::array palette{state("minecraft:air"), std::move(entry)};
    return litematic(6,
                     {{"main", region(vec3(0, 0, 0), vec3(1, 1, 1), palette, std::span(&one, 1))}});
  };
  // Limits no machine has, so that the overflow checks behind them are reached.
  const RenderBudget unbounded = with([](auto& b) {
    // A cube with sides of 2,147,483,647 overflows at the second multiplication. Two regions with
    // sides of 2,097,152 have 2^63 cells each, which fits, but their sum is 2^64, which does not.
    b.max_dimension = UINT32_MAX;
    b.max_volume = SIZE_MAX;
  });
  // Several rows fail only through the sum or the union of their regions: two of 512 x 1 x 512 fit
  // singly but make 524,288 cells together, and blocks at x = 0 and x = 600 span 601. The value 3
  // fits in the 2 bits that three palette entries use, yet names no entry. 33 entries of 2 bits
  // fill 66 bits, so two longs where the single cell needs one. In the row without y, the long z
  // is not reported because y is refused first.
  const std::initializer_list<Case> rows = {
      {"version text",
       root_document(compound({{"Version", string("6")}, {"Regions", compound({})}})),
       "",
       true,
       {},
       {},
       std::string(kNoLitematicaVersion)},
      {"version 8",
       litematic(8, {{"main", simple}}),
       "",
       true,
       {},
       {},
       "暂不支持 Litematica v8，可导入保存但无法预览。"},
      {"regions not compound",
       root_document(compound({{"Version", int_(6)}, {"Regions", int_(1)}})),
       "",
       true,
       {},
       {},
       std::string(kNoRegions)},
      {"no regions", litematic(6, {}), "", true, {}, {}, std::string(kRegionCount)},
      {"33 regions", litematic(6, many_regions), "", true, {}, {}, std::string(kRegionCount), F},
      {"no position",
       litematic(6, {{"main", compound({{"Size", vec3(1, 1, 1)}})}}),
       "",
       true,
       {},
       {},
       std::string(kNoRegionBox)},
      {"position without x",
       litematic(6, {{"main", compound({{"Position", compound({{"y", int_(0)}, {"z", int_(0)}})},
                                        {"Size", vec3(1, 1, 1)}})}}),
       "",
       true,
       {},
       {},
       "区域 X 无效"},
      {"size without y",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)},
                                        {"Size", compound({{"x", int_(1)}, {"z", long_(1)}})}})}}),
       "",
       true,
       {},
       {},
       "区域 Y 无效"},
      {"size z a long",
       litematic(
           6,
           {{"main",
             compound({{"Position", vec3(0, 0, 0)},
                       {"Size", compound({{"x", int_(1)}, {"y", int_(1)}, {"z", long_(1)}})}})}}),
       "",
       true,
       {},
       {},
       "区域 Z 无效"},
      {"size 0",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)}, {"Size", vec3(0, 1, 1)}})}}),
       "",
       true,
       {},
       {},
       "原理图任一边超过 512 格或尺寸无效，不生成预览。",
       M},
      {"regions together too large",
       litematic(6, {{"a", compound({{"Position", vec3(0, 0, 0)}, {"Size", vec3(512, 1, 512)}})},
                     {"b", compound({{"Position", vec3(0, 1, 0)}, {"Size", vec3(512, 1, 512)}})}}),
       "",
       true,
       {},
       {},
       "Litematica 所有区域合计超过 262144 格，不生成预览。",
       B},
      {"union too wide",
       litematic(6, {{"a", compound({{"Position", vec3(0, 0, 0)}, {"Size", vec3(1, 1, 1)}})},
                     {"b", compound({{"Position", vec3(600, 0, 0)}, {"Size", vec3(1, 1, 1)}})}}),
       "",
       true,
       {},
       {},
       "原理图任一边超过 512 格或尺寸无效，不生成预览。",
       B},
      {"no palette",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)}, {"Size", vec3(1, 1, 1)}})}}),
       "",
       true,
       {},
       {},
       std::string(kNoRegionPalette)},
      {"palette of texts",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)},
                                        {"Size", vec3(1, 1, 1)},
                                        {"BlockStatePalette",
                                         list("string", json::array{"minecraft:stone"})}})}}),
       "",
       true,
       {},
       {},
       std::string(kNoRegionPalette)},
      {"empty palette",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)},
                                        {"Size", vec3(1, 1, 1)},
                                        {"BlockStatePalette", list("compound", {})}})}}),
       "",
       true,
       {},
       {},
       std::string(kRegionPaletteSize)},
      {"4097 palette entries",
       litematic(
           6,
           {{"main", compound({{"Position", vec3(0, 0, 0)},
                               {"Size", vec3(1, 1, 1)},
                               {"BlockStatePalette",
                                list("compound", json::array(4097, state("minecraft:stone")))}})}}),
       "",
       true,
       {},
       {},
       std::string(kRegionPaletteSize),
       F},
      {"volume past 64 bits",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)},
                                        {"Size", vec3(2147483647, 2147483647, 2147483647)}})}}),
       "",
       true,
       {},
       unbounded,
       std::string(kVolumeOverflow),
       B},
      {"regions together past 64 bits",
       litematic(6, {{"a", compound({{"Position", vec3(0, 0, 0)},
                                     {"Size", vec3(2097152, 2097152, 2097152)}})},
                     {"b", compound({{"Position", vec3(0, 0, 0)},
                                     {"Size", vec3(2097152, 2097152, 2097152)}})}}),
       "",
       true,
       {},
       unbounded,
       std::string(kRegionVolumeOverflow),
       B},
      {"no BlockStates",
       litematic(6, {{"main", compound({{"Position", vec3(0, 0, 0)},
                                        {"Size", vec3(1, 1, 1)},
                                        {"BlockStatePalette",
                                         list("compound", states({"minecraft:stone"}))}})}}),
       "",
       true,
       {},
       {},
       std::string(kNoBlockStates)},
      {"BlockStates too long",
       litematic(6, {{"main", region(vec3(0, 0, 0), vec3(1, 1, 1), states({"minecraft:stone"}),
                                     std::vector<std::uint32_t>(33, 0))}}),
       "",
       true,
       {},
       {},
       std::string(kBlockStatesLength)},
      {"entry past the palette",
       litematic(6, {{"main", region(vec3(0, 0, 0), vec3(1, 1, 1),
                                     states({"minecraft:air", "minecraft:stone", "minecraft:dirt"}),
                                     std::span(&three, 1))}}),
       "",
       true,
       {},
       {},
       std::string(kStateOutOfPalette)},
      {"no name",
       one_state(entries({{"Properties", compound({})}})),
       "",
       true,
       {},
       {},
       std::string(kNoStateName)},
      {"33 properties",
       one_state(state("minecraft:stone", many_properties)),
       "",
       true,
       {},
       {},
       std::string(kTooManyProperties),
       F},
      {"property not text",
       one_state(state("minecraft:stone", {{"lit", byte(1)}})),
       "",
       true,
       {},
       {},
       std::string(world_export_data::kBadProperty)},
      {"property name not UTF-8",
       one_state(state("minecraft:stone", {{"QQ", string("1")}})),
       "",
       true,
       {"QQ", "\xff\xfe"},
       {},
       std::string(kBadPropertyName)},
      {"sorted properties",
       one_state(state("minecraft:oak_stairs",
                       {{"waterlogged", string("false")}, {"facing", string("north")}})),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         // The document lists waterlogged before facing. Sorting gives a state one name whatever
         // order its file uses.
         EXPECT_EQ(g.palette.back(), "minecraft:oak_stairs[facing=north,waterlogged=false]");
       }},
      {"empty properties",
       one_state(state("minecraft:stone", {})),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) { EXPECT_EQ(g.palette.back(), "minecraft:stone"); }},
      {"negative size",
       litematic(6, {{"back",
                      stone_region(vec3(10, 0, 0), vec3(-3, 2, 2),
                                   std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                     {"origin", stone_region(vec3(0, 0, 0), vec3(1, 1, 1), std::span(&one, 1))}}),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         // Size -3 from x = 10 covers 8 to 10, and the block at the origin stretches the union to
         // 0 to 10, so 11 wide.
         EXPECT_EQ(g.dimensions, (Dimensions{11, 2, 2}));
         // The first and last of the 12 entries, plus the block at the origin. The gap between the
         // regions stays air.
         EXPECT_EQ(g.blocks, 3u);
         EXPECT_NE(g.cells[cell_index(g.dimensions, 0, 0, 0)], 0);
         EXPECT_NE(g.cells[cell_index(g.dimensions, 8, 0, 0)], 0);   // first entry of "back"
         EXPECT_NE(g.cells[cell_index(g.dimensions, 10, 1, 1)], 0);  // its last entry
       }},
      {"later regions win",
       litematic(6, {{"first", stone_region(vec3(0, 0, 0), vec3(2, 1, 1), pair)},
                     {"second", region(vec3(0, 0, 0), vec3(2, 1, 1),
                                       states({"minecraft:air", "minecraft:dirt"}), air_dirt)}}),
       "",
       true,
       {},
       {},
       "",
       M,
       [](const Grid& g) {
         // The second region has air at x = 0 and dirt at x = 1. Its dirt replaces the stone, but
         // its air does not, so a later region wins only where it has a block.
         EXPECT_EQ(names_of(g), (std::vector<std::string>{"minecraft:stone", "minecraft:dirt"}));
       }},
  };
  // The elements of an initializer list are const, so the rows are copied in, not moved.
  cases.insert(cases.end(), rows.begin(), rows.end());
  run_cases(std::move(cases));
}

TEST(SchematicLitematica, BitsPerEntryAndThePaletteCap) {
  // Palettes of 1 and 2 entries use 2 bits, 5 use 3, 4096 use 12; entries
  // span two longs where they fall so.
  auto names = [](std::size_t from, std::size_t count) {
    // Air counts towards the total: names(1, 5) is air and b1 to b4. With air first, the region's
    // indexes match those of the grid's palette.
    json::array out{state("minecraft:air")};
    for (std::size_t i = from; i < from + count - 1; ++i)
      out.push_back(state("minecraft:b" + std::to_string(i)));
    return out;
  };
  auto cycle = [](std::size_t cells, std::size_t entries) {
    std::vector<std::uint32_t> out(cells);
    // Runs through the palette again and again, so each entry is used as long as there are at
    // least as many cells as entries.
    for (std::size_t i = 0; i < cells; ++i) out[i] = static_cast<std::uint32_t>(i % entries);
    return out;
  };
  std::vector<Case> cases;
  // The width is passed explicitly, so the expected number of bits is stated here and not taken
  // from the rule in region().
  for (auto [entries, bits] :
       {std::pair<std::size_t, unsigned>{1, 2}, {2, 2}, {5, 3}, {4096, 12}}) {
    // 4,096 entries need 16 x 16 x 16 cells for each to appear once. For the others 27 are enough,
    // and with 3 bits entry 21 takes bits 63 to 65, so it crosses from one long into the next.
    const std::size_t cells = entries == 4096 ? 4096 : 27;
    const std::uint32_t side = entries == 4096 ? 16 : 3;
    cases.push_back(
        {std::to_string(entries) + " entries",
         litematic(6, {{"main", region(vec3(0, 0, 0), vec3(side, side, side), names(1, entries),
                                       cycle(cells, entries), bits)}}),
         "",
         true,
         {},
         {},
         "",
         M,
         [entries, cells](const Grid& g) {
           ASSERT_EQ(g.cells.size(), cells);
           EXPECT_EQ(g.palette.size(), entries);
           // Air is entry 0 and the other names are added in the region's order, so the indexes
           // come out as they were packed. A wrong width or a mishandled crossing would show up at
           // the first cell it affects.
           for (std::size_t i = 0; i < cells; ++i) ASSERT_EQ(g.cells[i], i % entries) << i;
         }});
  }
  // 4095 names in one region and one more in another fill the palette; one
  // more distinct name is refused.
  const std::uint32_t last = 1;
  auto full = [&](bool overflow) {
    // Region a brings b1 to b4095, and region b adds b4096 through its one cell of value 1.
    // Repeated air takes no further place.
    Entries regions{
        {"a", region(vec3(0, 0, 0), vec3(16, 16, 16), names(1, 4096), cycle(4096, 4096))},
        {"b", region(vec3(0, 16, 0), vec3(1, 1, 1), names(4096, 2), std::span(&last, 1))}};
    // Adds b4097, the first name that no longer fits. It has a region of its own, so no single
    // region's palette is too long.
    if (overflow)
      regions.push_back(
          {"c", region(vec3(0, 17, 0), vec3(1, 1, 1), names(4097, 2), std::span(&last, 1))});
    return litematic(6, regions);
  };
  cases.push_back({"4096 names", full(false), "", true, {}, {}, "", M, [](const Grid& g) {
                     // 4,096 names and the air entry, which the cap does not count.
                     EXPECT_EQ(g.palette.size(), 4097u);
                   }});
  cases.push_back({"4097 names", full(true), "", true, {}, {}, std::string(kPaletteFull), F});
  run_cases(std::move(cases));
}

TEST(SchematicLegacy, Readers) {
  // Built with a length, like the other byte strings here, because several of them contain zeros
  // that would otherwise end the string early.
  const std::string four("\x01\x01\x01\x01", 4);
  const std::string zeros(4, '\0');
  auto ids = [](std::string blocks, std::string data, Entries extra,
                std::vector<std::string> want) {
    // The blocks lie in one row along x, so byte i is cell i, and the wanted names can be read off
    // in the same order.
    const int width = static_cast<int>(blocks.size());
    return Case{"names " + want.front(),
                legacy(width, 1, 1, blocks, data, std::move(extra)),
                "",
                true,
                {},
                {},
                "",
                M,
                [want](const Grid& g) {
                  EXPECT_EQ(g.format, "MCEdit / Schematica");
                  EXPECT_EQ(names_of(g), want);
                }};
  };
  // 4,097 names, but the ids wrap at 4096 and stay in range, so the size of the mapping is the
  // only reason to refuse it.
  Entries big_mapping;
  for (int i = 0; i < 4097; ++i)
    big_mapping.push_back({"minecraft:b" + std::to_string(i), short_(i % 4096)});
  // AddBlocks bytes 21 43 hold the nibbles 1, 2, 3, 4; each is multiplied by 256 and added to
  // block id 1, giving 257, 513, 769 and 1025. A mapped id drops its data value: id 1 with data 5
  // becomes plain dirt. When both mappings are present, SchematicaMapping is used and BlockIDs is
  // ignored, so id 2 is grass and not sand. The key "+1" reads as 1, and the later of two entries
  // for the same id wins.
  std::vector<Case> cases = {
      ids(std::string("\x01\x00\x04\x01\xfd", 5), std::string("\x00\x00\x00\x07\x00", 5), {},
          {"minecraft:stone", "minecraft:air", "minecraft:cobblestone", "legacy:block_1_7",
           "legacy:block_253_0"}),
      // Nibbles: the low four bits of byte i / 2 for even i, the high four for odd i.
      ids(four, zeros, {{"AddBlocks", byte_array(std::string("\x21\x43", 2))}},
          {"legacy:block_257_0", "legacy:block_513_0", "legacy:block_769_0",
           "legacy:block_1025_0"}),
      // The common writer's (volume / 2) + 1 bytes for an even volume.
      ids(four, zeros, {{"AddBlocks", byte_array(std::string("\x21\x43\x77", 3))}},
          {"legacy:block_257_0", "legacy:block_513_0", "legacy:block_769_0",
           "legacy:block_1025_0"}),
      ids(std::string("\x01\x01\x01", 3), std::string(3, '\0'),
          {{"AddBlocks", byte_array(std::string("\x00\x01", 2))}},
          {"minecraft:stone", "minecraft:stone", "legacy:block_257_0"}),
      ids(std::string("\x01\x02", 2), std::string("\x05\x00", 2),
          {{"SchematicaMapping", compound({{"minecraft:dirt", short_(1)}})},
           {"BlockIDs", compound({{"2", string("minecraft:sand")}})}},
          {"minecraft:dirt", "minecraft:grass_block[snowy=false]"}),
      ids(std::string("\x01\x02", 2), std::string(2, '\0'),
          {{"BlockIDs",
            compound({{"1", string("minecraft:dirt")}, {"+1", string("minecraft:sand")}})}},
          {"minecraft:sand", "minecraft:grass_block[snowy=false]"}),
      {"blocks too short",
       legacy(2, 1, 1, "\x01", std::string(2, '\0')),
       "",
       true,
       {},
       {},
       std::string(kLegacyCount)},
      {"no Data",
       root_document(compound(joined(box(1, 1, 1), {{"Blocks", byte_array("\x01")}}))),
       "",
       true,
       {},
       {},
       std::string(kNoBlockData)},
      {"Add",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'), {{"Add", byte_array("\x01")}}),
       "",
       true,
       {},
       {},
       std::string(kAddUnsupported)},
      {"AddBlocks short, even volume",
       legacy(4, 1, 1, four, zeros, {{"AddBlocks", byte_array("\x01")}}),
       "",
       true,
       {},
       {},
       std::string(kAddBlocksLength)},
      {"AddBlocks short, odd volume",
       legacy(3, 1, 1, "\x01\x01\x01", std::string(3, '\0'), {{"AddBlocks", byte_array("\x01")}}),
       "",
       true,
       {},
       {},
       std::string(kAddBlocksLength)},
      {"AddBlocks not an array",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'), {{"AddBlocks", int_(0)}}),
       "",
       true,
       {},
       {},
       std::string(kAddBlocksLength)},
      {"mapping too large",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'),
              {{"SchematicaMapping", compound(big_mapping)}}),
       "",
       true,
       {},
       {},
       std::string(kLegacyMapTooLarge),
       F},
      {"mapping id 4096",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'),
              {{"SchematicaMapping", compound({{"minecraft:dirt", short_(4096)}})}}),
       "",
       true,
       {},
       {},
       std::string(kBadLegacyId)},
      {"mapping name not UTF-8",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'),
              {{"SchematicaMapping", compound({{"minecraft:QQ", short_(1)}})}}),
       "",
       true,
       {"minecraft:QQ", "minecraft:\xff\xfe"},
       {},
       std::string(kBadLegacyName)},
      {"BlockIDs key not a number",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'),
              {{"BlockIDs", compound({{"x1", string("minecraft:dirt")}})}}),
       "",
       true,
       {},
       {},
       std::string(kBadLegacyId)},
      {"BlockIDs key 4096",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'),
              {{"BlockIDs", compound({{"4096", string("minecraft:dirt")}})}}),
       "",
       true,
       {},
       {},
       std::string(kBadLegacyId)},
      {"BlockIDs value a number",
       legacy(1, 1, 1, "\x01", std::string(1, '\0'), {{"BlockIDs", compound({{"1", int_(3)}})}}),
       "",
       true,
       {},
       {},
       std::string(kBadLegacyName)},
  };
  run_cases(std::move(cases));
}

TEST(SchematicBudget, DetailColumnsFollowTheMachine) {
  struct Row {
    std::uint64_t total, available;
    const char* pressure;
    RenderBudget want;
  };
  // The rows sit on the thresholds: 8192 in total with 1536 available gives the medium budget, and
  // one less of either gives the default. The large one needs 16384 and 3072. Any pressure other
  // than normal gives the default, however much memory there is.
  const Row rows[] = {
      {8192, 1536, "normal", kMediumDetailBudget},  {8191, 4096, "normal", kDefaultBudget},
      {8192, 1535, "normal", kDefaultBudget},       {16384, 3072, "normal", kLargeDetailBudget},
      {16384, 3071, "normal", kMediumDetailBudget}, {16383, 8000, "normal", kMediumDetailBudget},
      {32768, 16384, "warning", kDefaultBudget},    {32768, 16384, "critical", kDefaultBudget},
  };
  for (const Row& row : rows) {
    // New for each row, so that no memory figures carry over from the row before.
    test_support::TestEndpoints endpoints(std::uint16_t{1});
    endpoints.set_memory(row.total, row.available, row.pressure);
    EXPECT_EQ(detail_budget(), row.want)
        << row.total << "/" << row.available << " " << row.pressure;
  }
}

TEST(SchematicBudget, GuardPutsThePreviousBudgetBack) {
  // Confirms the starting point, since a budget left behind by an earlier test would make the
  // checks below meaningless.
  EXPECT_EQ(BUDGET, kDefaultBudget);
  {
    BudgetGuard detail(kLargeDetailBudget);
    EXPECT_EQ(BUDGET, kLargeDetailBudget);
    {
      // Guards nest, and ending this one must bring back the large budget, not the default.
      BudgetGuard light(with([](auto& b) { b.max_volume = 1; }));
      EXPECT_EQ(parse("", "").error(), std::string(kNotSchematic));
      // The new thread sees the default while two guards are active on this one, so a budget
      // applies to the thread that set it. The thread is joined at once, inside the guard's scope.
      std::thread([] { EXPECT_EQ(BUDGET, kDefaultBudget); }).join();
    }
    EXPECT_EQ(BUDGET, kLargeDetailBudget);
    // A refusal by the budget leaves it in place too.
    test_support::TempDir dir;
    // 20,000 list items are well below the limit of 100,000 tags, so the refusal that follows
    // comes from the allocation budget.
    const auto bytes =
        test_support::nbt_bytes(dir.path(), one_stone({{"Pad", byte_list(20'000'000 / 1000)}}));
    BudgetGuard tight(with([](auto& b) { b.allocation = 512; }));
    EXPECT_EQ(parse(bytes, "schem").error().kind, B);
    // An early return from parse must not undo a guard that its caller still holds.
    EXPECT_EQ(BUDGET.allocation, 512u);
  }
  // The guards of the inner block ended in reverse order, the tight one before the large one,
  // which leads back to the default.
  EXPECT_EQ(BUDGET, kDefaultBudget);
}

}  // namespace
}  // namespace worlds::schematics

namespace worlds::schematics {
namespace {

TEST(SchematicThumbnail, AParsedGridCarriesItsPicture) {
  test_support::TempDir dir;
  const auto bytes = test_support::nbt_bytes(dir.path(), one_stone());
  auto grid = parse(bytes, "schem");
  ASSERT_TRUE(grid) << grid.error().sentence;
  // The picture is stored as a data URL, so the prefix has to come off before the base64 can be
  // decoded.
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(grid->thumbnail.starts_with(kPrefix));
  const auto png = base::decode(std::string_view(grid->thumbnail).substr(kPrefix.size()));
  ASSERT_TRUE(png);
  // The limits equal the expected size, so a larger picture would already be refused here.
  auto picture = decode(*png, 128, 128 * 128);
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 128u);
  ASSERT_EQ(picture->height, 128u);
  // Taken from the same lookup that colours the cells, so the test does not depend on the actual
  // shade of stone.
  const CellColor stone = *color("minecraft:stone");
  auto at = [&](int x, int y) {
    // Pixels are stored row by row with four bytes each: (64, 36) starts at (36 * 128 + 64) * 4 =
    // 18,688.
    const std::size_t i = (static_cast<std::size_t>(y) * 128 + x) * 4;
    // Puts red in the lowest byte and alpha in the highest, the order a CellColor needs for the
    // comparison below.
    return CellColor{picture->pixels[i]} | CellColor{picture->pixels[i + 1]} << 8 |
           CellColor{picture->pixels[i + 2]} << 16 | CellColor{picture->pixels[i + 3]} << 24;
  };
  EXPECT_EQ(at(64, 36), stone);  // the top face, in full light
  // The corner lies outside the drawn block and must be fully transparent, with its colour bytes
  // zero as well.
  EXPECT_EQ(at(0, 0), 0u);
}

}  // namespace
}  // namespace worlds::schematics
