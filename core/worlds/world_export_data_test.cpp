/*
 * Checks the chunk reader against region files built byte by byte in a temporary folder, then the
 * block state texts, the legacy table, the colours and the small accessors. The region tests write
 * a file through the fixture's put() and call chunk() on the same folder, telling failures apart
 * by their exact error text. Files whose chunks hold only zero bytes serve to show that the
 * location and length checks passed, since the error then comes from the decoder.
 */
#include "core/worlds/world_export_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/support/named_pipes.h"
#include "tests/support/region_files.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

namespace fs = std::filesystem;
namespace wed = worlds::world_export_data;
using test_support::be32;

// A tiny chunk document: {DataVersion: n}.
std::string chunk_nbt(std::int32_t version) {
  // The length 17 is given because the bytes contain zeros, which would end a plain C string
  // early: 6 bytes of tags and lengths plus 11 of name. The literal is split before "DataVersion"
  // because D is a hex digit and would be taken into the \x0b escape. The last zero closes the
  // compound.
  return std::string(
             "\x0a\x00\x00\x03\x00\x0b"
             "DataVersion",
             17) +
         be32(version) + std::string(1, '\0');
}

// Dereferences without a check, so the root must hold a DataVersion that number() accepts.
std::int32_t version_of(const worlds::Tag& root) {
  return *wed::number(worlds::child(root, "DataVersion"));
}

// put() creates the region folder when needed, so a test that never calls it sees a dimension
// without one.
class RegionTest : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string_view bytes) {
    fs::create_directories(dir / "region");
    test_support::write_file(dir / "region" / std::string(name), bytes);
  }
  test_support::TempDir dir;
};

TEST_F(RegionTest, ChunksAreFoundByFloorCoordinatesInEveryCompression) {
  // This region covers chunks -32 to -1 on both axes. Entry 1023 is therefore chunk (-1, -1),
  // entry 0 is (-32, -32) and entry 1 is (-31, -32), each with a different compression and version
  // number.
  put("r.-1.-1.mca",
      test_support::region_file({{1023, test_support::chunk_payload(chunk_nbt(7), 1), 1},
                                 {0, test_support::chunk_payload(chunk_nbt(8), 2), 2},
                                 {1, test_support::chunk_payload(chunk_nbt(9), 3), 3}}));
  auto last = wed::chunk(dir.path(), -1, -1);
  // Both levels are tested before the double dereference below: the read must succeed and the
  // chunk must be present.
  ASSERT_TRUE(last && *last) << (last ? "absent" : last.error());
  EXPECT_EQ(version_of(**last), 7);
  EXPECT_EQ(version_of(**wed::chunk(dir.path(), -32, -32)), 8);
  EXPECT_EQ(version_of(**wed::chunk(dir.path(), -31, -32)), 9);
  // Never generated: an empty entry, or no region file at all.
  EXPECT_FALSE(*wed::chunk(dir.path(), -2, -1));
  EXPECT_FALSE(*wed::chunk(dir.path(), 0, 0));
}

TEST_F(RegionTest, LocationAndLengthAreCheckedAgainstTheFile) {
  // Fills only entry 0 and leaves the rest of the table zero. The head goes to sector 2, at byte
  // 8192, with compression 3 so that no inflater is involved.
  auto one_entry = [](std::uint32_t offset, std::uint32_t count, std::size_t length,
                      std::uint32_t stored) {
    std::string file(length, '\0');
    file.replace(0, 4, be32((offset << 8) | count));
    if (length >= 8192 + 5) file.replace(8192, 5, be32(stored) + '\x03');
    return file;
  };
  // The cases sit on the limits. Sector 2 is the first past the header, 12288 bytes are exactly
  // three sectors, and 4092 is the largest stored length that fits in one sector beside its four
  // length bytes.
  const struct {
    std::uint32_t offset, count;
    std::size_t length;
    std::uint32_t stored;
    std::string_view sentence;  // empty: the location passes
  } cases[] = {
      {1, 1, 12288, 1, wed::kBadLocation}, {2, 0, 12288, 1, wed::kBadLocation},
      {2, 1, 12287, 1, wed::kBadLocation}, {2, 1, 12288, 4093, wed::kBadLength},
      {2, 1, 12288, 0, wed::kBadLength},   {2, 1, 12288, 4092, ""},
  };
  for (const auto& c : cases) {
    put("r.0.0.mca", one_entry(c.offset, c.count, c.length, c.stored));
    auto read = wed::chunk(dir.path(), 0, 0);
    ASSERT_FALSE(read);  // zero payloads never decode
    // A case that passes both checks still fails, but in the decoder, which is how it is
    // recognised.
    if (c.sentence.empty())
      EXPECT_EQ(read.error(), worlds::kNoRootCompound) << c.offset << "/" << c.length;
    else
      EXPECT_EQ(read.error(), c.sentence) << c.offset << "/" << c.length << "/" << c.stored;
  }
  // Three bytes are one too few for the first location entry.
  put("r.0.0.mca", std::string(3, '\0'));
  EXPECT_EQ(wed::chunk(dir.path(), 0, 0).error(), wed::kRegionHeaderShort);
}

TEST_F(RegionTest, SectorsClaimedByTwoEntriesMakeTheRegionUnreadable) {
  // Chunk (0, 0) and chunk (5, 0) in a file of four data sectors, each
  // sector starting with an empty uncompressed chunk.
  const struct {
    std::uint32_t first_offset, first_count, second_offset, second_count;
    bool shared;
  } cases[] = {
      {2, 1, 2, 1, true}, {2, 2, 3, 1, true},  {3, 2, 2, 2, true},
      {2, 4, 5, 1, true}, {2, 1, 3, 1, false}, {4, 2, 2, 2, false},
  };
  for (const auto& c : cases) {
    std::string file(8192 + 4 * 4096, '\0');
    file.replace(0, 4, be32((c.first_offset << 8) | c.first_count));
    // Byte 20 is entry 5, at four bytes an entry.
    file.replace(20, 4, be32((c.second_offset << 8) | c.second_count));
    // Each data sector gets a valid head, so an entry may point at any of them and pass the length
    // check. The overlap check alone then decides which error comes back.
    for (int sector = 2; sector < 6; ++sector) file.replace(sector * 4096, 5, be32(4092) + '\x03');
    put("r.0.0.mca", file);
    // Both chunks are asked for because an overlap makes the whole file unreadable, whichever of
    // its chunks is wanted.
    for (std::int32_t cx : {0, 5}) {
      auto read = wed::chunk(dir.path(), cx, 0);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.shared ? wed::kBadLocation : worlds::kNoRootCompound)
          << c.first_offset << "+" << c.first_count << " and " << c.second_offset << "+"
          << c.second_count << ", chunk " << cx;
    }
  }
}

TEST_F(RegionTest, PipesInPlaceOfChunkFilesAreRefusedWithoutWaiting) {
  using namespace std::chrono_literals;
  fs::create_directories(dir / "region");
  const fs::path region = dir / "region" / "r.0.0.mca";
  // Opening a pipe for reading normally waits for a writer, and none comes here; the one second
  // limit turns such a wait into a failed test.
  ASSERT_EQ(::mkfifo(region.c_str(), 0600), 0);
  Result<std::optional<worlds::Tag>> read;
  EXPECT_TRUE(
      test_support::returns_within(1s, {region}, [&] { read = wed::chunk(dir.path(), 0, 0); }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), wed::kRegionUnreadable);

  fs::remove(region);
  // Entry 33 is chunk (1, 1), as 1 + 32 * 1 = 33. 0x82 joins the external flag 0x80 with zlib, so
  // the reader goes on to the pipe at c.1.1.mcc.
  put("r.0.0.mca", test_support::region_file({{33, "", 0x82}}));
  const fs::path external = dir / "region" / "c.1.1.mcc";
  ASSERT_EQ(::mkfifo(external.c_str(), 0600), 0);
  EXPECT_TRUE(
      test_support::returns_within(1s, {external}, [&] { read = wed::chunk(dir.path(), 1, 1); }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), wed::kExternalMissing);
}

TEST_F(RegionTest, ExternalChunksAreReadAndUnknownCompressionsRefused) {
  put("r.0.0.mca", test_support::region_file({{33, "", 0x82}}));
  // The region entry is valid but its .mcc file is not there yet; the next step adds it and the
  // same call succeeds.
  EXPECT_EQ(wed::chunk(dir.path(), 1, 1).error(), wed::kExternalMissing);
  put("c.1.1.mcc", test_support::chunk_payload(chunk_nbt(42), 2));
  EXPECT_EQ(version_of(**wed::chunk(dir.path(), 1, 1)), 42);

  // Type 4 is refused before its bytes are looked at, while type 2 is accepted and fails in the
  // inflater.
  put("r.0.0.mca", test_support::region_file({{0, "lz4 bytes", 4}, {1, "not zlib", 2}}));
  EXPECT_EQ(wed::chunk(dir.path(), 0, 0).error(), wed::kUnsupportedCompression);
  EXPECT_EQ(wed::chunk(dir.path(), 1, 0).error(), wed::kInflateFailed);

  // Eight mebibytes stored outside, plus one byte: never held whole.
  put("r.0.0.mca", test_support::region_file({{2, "", 0x83}}));
  put("c.2.0.mcc", std::string(wed::kChunkCap + 1, 'x'));
  // Compression 3 involves no inflating, so the limit met here is the one on stored size.
  EXPECT_EQ(wed::chunk(dir.path(), 2, 0).error(), wed::kStoredTooLarge);
  // A small stored chunk that inflates past the cap.
  put("r.0.0.mca", test_support::region_file({{3, test_support::chunk_payload(
                                                      std::string(wed::kChunkCap + 1, 'x'), 2)}}));
  // A long run of one letter packs small and passes the stored limit. Inflating stops it before
  // the decoder could object to the content.
  EXPECT_EQ(wed::chunk(dir.path(), 3, 0).error(), wed::kInflatedTooLarge);
}

worlds::Tag entry(std::string name, std::vector<worlds::NamedTag> properties) {
  worlds::Compound c;
  c.entries.push_back({"Name", worlds::Tag{worlds::String{std::move(name)}}});
  // Properties is present even when the list is empty, so the plain stone case below covers an
  // empty compound and not an absent one.
  c.entries.push_back({"Properties", worlds::Tag{worlds::Compound{std::move(properties)}}});
  return worlds::Tag{std::move(c)};
}

worlds::NamedTag text_property(std::string name, std::string value) {
  return {std::move(name), worlds::Tag{worlds::String{std::move(value)}}};
}

TEST(BlockState, PropertiesAreSortedAndOnlyPlainNamesPass) {
  auto waterlogged = text_property("waterlogged", "false");
  auto axis = text_property("axis", "y");
  EXPECT_EQ(*wed::state(entry("minecraft:oak_log", {waterlogged, axis})),
            "minecraft:oak_log[axis=y,waterlogged=false]");
  EXPECT_EQ(*wed::state(entry("minecraft:oak_log", {axis, waterlogged})),
            "minecraft:oak_log[axis=y,waterlogged=false]");
  EXPECT_EQ(*wed::state(entry("minecraft:stone", {})), "minecraft:stone");
  // An Int is a valid tag but not a String, and state() does not convert it.
  EXPECT_EQ(
      wed::state(entry("minecraft:oak_log", {{"axis", worlds::Tag{std::int32_t{1}}}})).error(),
      wed::kBadProperty);
  EXPECT_EQ(wed::state(entry("minecraft:Stone", {})).error(), wed::kBadStateText);
  // 513 allowed characters are one over the limit, so only the length can be at fault.
  EXPECT_EQ(wed::state(entry(std::string(513, 'a'), {})).error(), wed::kBadStateText);
  EXPECT_EQ(wed::state(worlds::Tag{worlds::Compound{}}).error(), wed::kNameMissing);
}

TEST(BlockState, TheLegacyTableHasItsCountsAndTellingRows) {
  std::size_t rows = 0, with_properties = 0, full_ids = 0, meta0_only = 0;
  std::set<int> ids;
  std::set<std::string> distinct;
  // Walks all 256 * 16 = 4096 pairs. The totals below pin the table, so adding, dropping or
  // merging rows shows up here even when no row listed later changes.
  for (int id = 0; id < 256; ++id) {
    int metas = 0;
    bool meta0 = false;
    for (int meta = 0; meta < 16; ++meta) {
      auto state = wed::legacy(static_cast<std::uint16_t>(id), static_cast<std::uint8_t>(meta));
      if (!state) continue;
      ++rows, ++metas;
      meta0 = meta0 || meta == 0;
      ids.insert(id);
      distinct.insert(*state);
      if (state->find('[') != std::string::npos) ++with_properties;
    }
    if (metas == 16) ++full_ids;
    // Counts ids whose single mapped metadata value is 0; an id mapped only at some other value is
    // left out.
    if (metas == 1 && meta0) ++meta0_only;
  }
  EXPECT_EQ(rows, 1682u);
  EXPECT_EQ(ids.size(), 254u);
  EXPECT_FALSE(ids.contains(253) || ids.contains(254));
  EXPECT_EQ(full_ids, 42u);
  EXPECT_EQ(meta0_only, 75u);
  EXPECT_EQ(with_properties, 1449u);
  EXPECT_EQ(distinct.size(), 1608u);

  const std::map<std::pair<int, int>, std::string_view> telling = {
      {{0, 0}, "minecraft:air"},
      {{1, 1}, "minecraft:granite"},
      {{2, 0}, "minecraft:grass_block[snowy=false]"},
      {{8, 0}, "minecraft:water[level=0]"},
      {{8, 8}, "minecraft:water[level=8]"},
      {{17, 12}, "minecraft:oak_wood"},
      {{26, 8}, "minecraft:red_bed[part=head,facing=south,occupied=false]"},
      {{35, 14}, "minecraft:red_wool"},
      {{43, 8}, "minecraft:smooth_stone"},
      {{54, 2}, "minecraft:chest[facing=north,type=single]"},
      {{144, 1}, "minecraft:skeleton_skull[rotation=4]"},
      {{175, 10}, "minecraft:tall_grass[half=upper]"},
      {{252, 15}, "minecraft:black_concrete_powder"},
      {{255, 3}, "minecraft:structure_block[mode=data]"},
  };
  for (const auto& [key, state] : telling)
    EXPECT_EQ(*wed::legacy(key.first, key.second), state) << key.first << ":" << key.second;
  // Compares the full sentence, which also fixes the order of the two numbers filled in.
  EXPECT_EQ(wed::legacy(253, 0).error(),
            "旧版方块 253:0 没有可靠的转换映射，请改用 ZIP 导出以保留原始内容。");
  // 257 needs more than eight bits: cut to a byte it would turn into id 1, which has rows.
  EXPECT_FALSE(wed::legacy(256 + 1, 0));
}

TEST(BlockState, AirColoursAndAccessors) {
  for (std::string_view air : {"minecraft:air", "minecraft:cave_air", "minecraft:void_air"})
    EXPECT_TRUE(wed::air(air));
  // The test is for equality, so a longer name that begins with "minecraft:air" is not air.
  EXPECT_FALSE(wed::air("minecraft:air_block"));

  using C = wed::Color;
  EXPECT_EQ(wed::color("minecraft:stone[foo=water]"), (C{132, 135, 138}));
  EXPECT_EQ(wed::color("minecraft:sandstone"), (C{214, 199, 147}));
  EXPECT_EQ(wed::color("minecraft:crimson_planks"), (C{160, 125, 78}));
  EXPECT_EQ(wed::color("minecraft:water[level=0]"), (C{57, 112, 184}));
  // Soul sand is kept out of the sand colour and matches no later word, so its channels come from
  // the hash and stay within 80 to 199.
  C soul = wed::color("minecraft:soul_sand");
  EXPECT_NE(soul, (C{214, 199, 147}));
  for (auto channel : soul) EXPECT_TRUE(channel >= 80 && channel <= 199);

  // The Byte must keep its sign, the Long is refused although 5 would fit an Int, and 0xff occurs
  // in no valid UTF-8.
  const worlds::Tag byte{std::int8_t{-1}}, big{std::int64_t{5}}, bad_text{worlds::String{"\xff"}};
  EXPECT_EQ(wed::number(&byte), -1);
  EXPECT_FALSE(wed::number(&big));
  EXPECT_FALSE(wed::number(nullptr));
  EXPECT_FALSE(wed::text(&bad_text));

  base::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(wed::cancelled(flag));
  flag->store(true);
  EXPECT_EQ(wed::cancelled(flag).error(), wed::kCancelled);
}

}  // namespace

}  // namespace worlds
