/*
 * Writes small Minecraft saves whose content is known by formula, so that a reader can be checked
 * block by block. Chunks are described as JSON trees of typed tags, turned into NBT by a separate
 * peer program and packed into one region file. The three chunks hold the same kind of data in
 * three storage layouts. expected_block recomputes the answer from the same index and name helpers
 * the writer uses, so a change to a pattern there reaches both sides.
 */
#include "tests/support/world_fixture.h"

#include <cstdint>
#include <vector>

#include "core/base/json.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/region_files.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// Every NBT value is spelled as an object with its type and value, the form the peer reads.
json::value tag(std::string_view type, json::value value) {
  return json::object{{"type", type}, {"value", std::move(value)}};
}

json::value compounds(json::array items) {
  return tag("list", json::object{{"type", "compound"}, {"value", std::move(items)}});
}

// The prefix differs by chunk, so a block read from the wrong chunk shows up by its name.
std::string palette_name(int chunk, int k) {
  if (k == 0) return "minecraft:air";
  return "minecraft:" + std::string(chunk == 0 ? "new_" : "span_") + std::to_string(k);
}

// Both patterns reach all 17 entries; the factor 7 shares no divisor with 17, so the second chunk
// walks the palette in another order than the first.
int palette_index(int chunk, int i) {
  return chunk == 0 ? i % 17 : (i * 7) % 17;
}

// Seventeen entries are one more than four bits can number, which forces the five-bit indices that
// packed() writes.
json::array palette(int chunk) {
  json::array entries;
  for (int k = 0; k < 17; ++k)
    entries.push_back(json::object{{"Name", tag("string", json::string(palette_name(chunk, k)))}});
  return entries;
}

// Five bits per index: 12 to a long without spanning, or one bit stream.
json::array packed(int chunk, bool spanning) {
  // Without spanning, 4096 indices at 12 to a long need 342 longs, the last partly filled; as one
  // stream, 4096 * 5 bits fill exactly 320.
  std::vector<std::uint64_t> longs(spanning ? 320 : 342, 0);
  for (int i = 0; i < 4096; ++i) {
    const std::uint64_t v = static_cast<std::uint64_t>(palette_index(chunk, i));
    if (!spanning) {
      // Index 13 lands in long 1 at bit 5; the top four bits of each long stay zero.
      longs[i / 12] |= v << ((i % 12) * 5);
    } else {
      const int bit = i * 5, word = bit / 64, shift = bit % 64;
      longs[word] |= v << shift;
      // An index that crosses the boundary leaves its high bits for the next long. In chunk 1, i =
      // 12 starts at bit 60 with value 16: the low four bits, all zero, stay in word 0, and the
      // remaining 1 becomes bit 0 of word 1. The last index ends exactly at bit 64, so nothing is
      // written past the end.
      if (shift + 5 > 64) longs[word + 1] |= v >> (64 - shift);
    }
  }
  json::array out;
  // NBT longs are signed, so a word with its top bit set is written as a negative number.
  for (auto l : longs) out.push_back(json::string(std::to_string(static_cast<std::int64_t>(l))));
  return out;
}

// Coordinates are those of the world, not of the chunk: the x values 1, 17 and 33 used below fall
// in chunks 0, 1 and 2.
json::value chest(std::string_view id, int x, int y, int z) {
  return json::object{{"id", tag("string", json::string(id))},
                      {"x", tag("int", x)},
                      {"y", tag("int", y)},
                      {"z", tag("int", z)},
                      {"CustomName", tag("string", "box")}};
}

bool legacy_wool(int i) {
  return i % 5 == 0;
}

// Has its sections directly under the root, and its one section at Y -1 covers heights -16 to -1.
json::value modern_chunk() {
  json::object section{
      {"Y", tag("byte", -1)},
      {"block_states", tag("compound", json::object{
                                           {"palette", compounds(palette(0))},
                                           {"data", tag("longArray", packed(0, false))},
                                       })}};
  return tag("compound",
             json::object{{"DataVersion", tag("int", 2975)},
                          {"sections", compounds({section})},
                          {"block_entities", compounds({chest("minecraft:chest", 1, -5, 2)})}});
}

// Wraps its sections in Level and keeps palette and indices side by side in the section, without
// the block_states compound of the modern chunk.
json::value spanning_chunk() {
  json::object section{{"Y", tag("byte", 0)},
                       {"Palette", compounds(palette(1))},
                       {"BlockStates", tag("longArray", packed(1, true))}};
  json::object level{{"Sections", compounds({section})},
                     {"TileEntities", compounds({chest("minecraft:chest", 17, 3, 3)})}};
  return tag("compound", json::object{{"DataVersion", tag("int", 2230)},
                                      {"Level", tag("compound", std::move(level))}});
}

// Uses numeric block ids with no palette and carries no DataVersion. Wool is 35 and stone 1, with
// the colour in a separate array of half bytes.
json::value legacy_chunk() {
  json::array blocks, data;
  for (int i = 0; i < 4096; ++i) blocks.push_back(legacy_wool(i) ? 35 : 1);
  for (int i = 0; i < 4096; i += 2) {
    int low = legacy_wool(i) ? 14 : 0, high = legacy_wool(i + 1) ? 14 : 0;
    // Two blocks share a byte, the even one in the low half. For i = 4 only block 5 is wool, so
    // the byte is 14 << 4 = 224, stored as -32 because NBT bytes are signed.
    int byte = low | (high << 4);
    data.push_back(byte > 127 ? byte - 256 : byte);
  }
  json::object section{{"Y", tag("byte", 0)},
                       {"Blocks", tag("byteArray", std::move(blocks))},
                       {"Data", tag("byteArray", std::move(data))}};
  json::object level{{"Sections", compounds({section})},
                     {"TileEntities", compounds({chest("Chest", 33, 3, 4)})}};
  return tag("compound", json::object{{"Level", tag("compound", std::move(level))}});
}

std::optional<std::string> peer_nbt(const json::value& root, bool gzip) {
  TempDir dir;
  json::value document = root;
  // The root tag needs a name, here an empty one; it is set on a copy, so the caller's tree stays
  // as it was.
  document.as_object()["name"] = "";
  write_file(dir / "doc.json", json::compact(document));
  std::vector<std::string> args{"write", (dir / "doc.json").string(), (dir / "doc.nbt").string()};
  if (gzip) args.push_back("gz");
  if (!nbt_peer(args)) return std::nullopt;
  return read_file(dir / "doc.nbt");
}

}  // namespace

bool write_three_layout_save(const std::filesystem::path& save) {
  std::filesystem::create_directories(save / "region");
  auto level = peer_nbt(tag("compound",
                            json::object{{"Data", tag("compound",
                                                      json::object{
                                                          {"DataVersion", tag("int", 3465)},
                                                          {"LevelName", tag("string", "Three")},
                                                      })}}),
                        true);
  auto modern = peer_nbt(modern_chunk(), false);
  auto spanning = peer_nbt(spanning_chunk(), false);
  auto legacy = peer_nbt(legacy_chunk(), false);
  // All four documents are made before the first file is written, so a failing peer leaves no
  // partial set of save files.
  if (!level || !modern || !spanning || !legacy) return false;
  write_file(save / "level.dat", *level);
  write_file(save / "region" / "r.0.0.mca", region_file({{0, chunk_payload(*modern, 2), 2, 111},
                                                         {1, chunk_payload(*spanning, 1), 1, 222},
                                                         {2, chunk_payload(*legacy, 2), 2, 333}}));
  return true;
}

// Expects x from 0 to 47 and z from 0 to 15, as z is not reduced to a chunk. For x 18, y 0, z 0
// the chunk is 1 and i is 2, so the index is 14 and the name minecraft:span_14.
std::string expected_block(int x, int y, int z) {
  const int chunk = x / 16, lx = x % 16;
  if (chunk == 0) {
    if (y < -16 || y > -1) return "minecraft:air";
    // Adding 16 turns heights -16 to -1 into rows 0 to 15 of the section.
    return palette_name(0, palette_index(0, (y + 16) * 256 + z * 16 + lx));
  }
  if (y < 0 || y > 15) return "minecraft:air";
  const int i = y * 256 + z * 16 + lx;
  if (chunk == 1) return palette_name(1, palette_index(1, i));
  return legacy_wool(i) ? "minecraft:red_wool" : "minecraft:stone";
}

bool write_rules_save(const std::filesystem::path& save) {
  std::filesystem::create_directories(save);
  write_file(save / "level.json", R"({"type":"compound","name":"","value":{"Data":
    {"type":"compound","value":{"LevelName":{"type":"string","value":"Rules"},
     "LastPlayed":{"type":"long","value":"1700000000000"},"allowCommands":{"type":"byte","value":1},
     "GameRules":{"type":"compound","value":{"keepInventory":{"type":"string","value":"false"},
       "spawnRadius":{"type":"string","value":"10"},"doFireTick":{"type":"string","value":"true"}}}}}}})");
  const bool written =
      nbt_peer({"write", (save / "level.json").string(), (save / "level.dat").string(), "gz"})
          .has_value();
  // The JSON was just input for the peer; it goes whether or not the conversion worked, so the
  // save folder does not keep it.
  std::filesystem::remove(save / "level.json");
  return written;
}

}  // namespace test_support
