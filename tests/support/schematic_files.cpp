/*
 * Describes NBT documents as JSON values and has nbt_peer turn them into files. The builders pair
 * each value with its type name and nest through compound and list, and root_document names the
 * outermost compound. The writers put a JSON layout on disk, run the peer on it and remove it
 * again, reporting only whether the peer succeeded. pack_bits stands apart and packs small numbers
 * into 64-bit words.
 */
#include "tests/support/schematic_files.h"

#include "tests/support/nbt_peer.h"
#include "tests/support/temp_dir.h"

namespace test_support::nbt_json {

// The shape the other builders share: byte(5) becomes {"type":"byte","value":5}.
json::value tag(std::string_view type, json::value value) {
  json::object out;
  out["type"] = json::string(type);
  out["value"] = std::move(value);
  return out;
}

json::value byte(int value) {
  return tag("byte", value);
}
json::value short_(int value) {
  return tag("short", value);
}
json::value int_(std::int64_t value) {
  return tag("int", value);
}
json::value long_(std::int64_t value) {
  // Sent as decimal text, since a JSON reader that holds numbers as doubles would lose digits
  // beyond 2^53.
  return tag("long", json::string(std::to_string(value)));
}
json::value string(std::string_view text) {
  return tag("string", json::string(text));
}

json::value byte_array(std::span<const std::int8_t> bytes) {
  json::array items;
  items.reserve(bytes.size());
  for (std::int8_t b : bytes) items.emplace_back(b);
  return tag("byteArray", std::move(items));
}

json::value byte_array(std::string_view bytes) {
  // The same bytes seen as signed, so 0xff is stored as -1.
  return byte_array(std::span(reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()));
}

json::value int_array(std::span<const std::int32_t> values) {
  json::array items;
  for (std::int32_t v : values) items.emplace_back(v);
  return tag("intArray", std::move(items));
}

json::value long_array(std::span<const std::int64_t> values) {
  json::array items;
  items.reserve(values.size());
  for (std::int64_t v : values) items.emplace_back(json::string(std::to_string(v)));
  return tag("longArray", std::move(items));
}

json::value list(std::string_view element_type, json::array items) {
  // The element type stands once in an inner tag and the items are bare values: list("int", {1,
  // 2}) holds {"type":"int","value":[1,2]}.
  return tag("list", tag(element_type, std::move(items)));
}

json::object entries(const Entries& list) {
  json::object out;
  // A name given twice keeps its last value.
  for (const auto& [name, value] : list) out[name] = value;
  return out;
}

json::value compound(const Entries& list) {
  return tag("compound", entries(list));
}

json::value root_document(json::value root_compound, std::string_view name) {
  // The argument must be a tagged object as compound returns it; the name goes beside type and
  // value, not among the entries.
  root_compound.as_object()["name"] = json::string(name);
  return root_compound;
}

json::value vec3(std::int64_t x, std::int64_t y, std::int64_t z) {
  return compound({{"x", int_(x)}, {"y", int_(y)}, {"z", int_(z)}});
}

}  // namespace test_support::nbt_json

namespace test_support {

bool write_nbt_files(const std::vector<NbtFile>& files) {
  // Returns before files.front() below, which needs at least one file.
  if (files.empty()) return true;
  json::array list;
  for (const NbtFile& file : files) {
    json::object entry;
    entry["doc"] = file.document;
    entry["out"] = json::string(file.out.string());
    entry["gz"] = file.gzip;
    list.push_back(std::move(entry));
  }
  // One layout lists all files, so the peer runs once; it lies beside the first, while each entry
  // carries its own output path.
  const auto layout = files.front().out.parent_path() / "nbt-files.json";
  write_file(layout, json::compact_ordered(list));
  const bool written = nbt_peer({"write-all", layout.string()}).has_value();
  std::filesystem::remove(layout);
  return written;
}

std::string nbt_bytes(const std::filesystem::path& scratch, const json::value& document,
                      bool gzip) {
  // The name is fixed, so calls running at the same time need separate scratch folders.
  const auto out = scratch / "one.nbt";
  if (!write_nbt_files({{out, document, gzip}})) return {};
  return read_file(out);
}

bool write_sponge2(const SpongeLayout& layout, const std::filesystem::path& out) {
  json::object body;
  body["version"] = json::string(layout.version);
  body["size"] = json::array{layout.x, layout.y, layout.z};
  json::array palette;
  for (const auto& name : layout.palette) palette.emplace_back(json::string(name));
  body["palette"] = std::move(palette);
  // Blocks win when both are given; layers are used only if there are no blocks.
  if (layout.blocks.empty()) {
    body["layers"] = layout.layers;
  } else {
    json::array blocks;
    blocks.reserve(layout.blocks.size());
    for (std::uint32_t b : layout.blocks) blocks.emplace_back(b);
    body["blocks"] = std::move(blocks);
  }
  const auto layout_file = out.string() + ".json";
  write_file(layout_file, json::compact_ordered(body));
  const bool written = nbt_peer({"sponge2", layout_file, out.string()}).has_value();
  std::filesystem::remove(layout_file);
  return written;
}

// Packs the values without gaps, lowest bits first, letting one run across two words. Each value
// must fit in `bits`, or it spills into its neighbour.
std::vector<std::int64_t> pack_bits(std::span<const std::uint32_t> values, unsigned bits) {
  // Rounds up to whole words: 13 values of 5 bits are 65 bits and take two.
  std::vector<std::uint64_t> longs((values.size() * bits + 63) / 64, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t at = i * bits;
    // Widened first, so that the shift below works on 64 bits.
    const std::uint64_t value = values[i];
    longs[at / 64] |= value << (at % 64);
    // With 5 bits, value 12 starts at bit 60: four bits go into word 0, and the shift by 4 puts
    // the fifth into word 1.
    if (at % 64 + bits > 64) longs[at / 64 + 1] |= value >> (64 - at % 64);
  }
  return {longs.begin(), longs.end()};
}

}  // namespace test_support
