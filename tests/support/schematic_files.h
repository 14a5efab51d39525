#pragma once
// Schematic fixtures written by independent writers: NBT documents, given in
// prismarine-nbt's JSON form, written by prismarine-nbt, and Sponge v2 files
// written by prismarine-schematic (both pinned in tests/support/nbt_peer).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace test_support::nbt_json {

// One tag: {"type": type, "value": value}.
json::value tag(std::string_view type, json::value value);

json::value byte(int value);
json::value short_(int value);
json::value int_(std::int64_t value);
json::value long_(std::int64_t value);
json::value string(std::string_view text);
json::value byte_array(std::span<const std::int8_t> bytes);
json::value byte_array(std::string_view bytes);
json::value int_array(std::span<const std::int32_t> values);
json::value long_array(std::span<const std::int64_t> values);
// A list of `element_type` whose items are the element values themselves
// (for compounds: objects of named tags, as compound() gives them).
json::value list(std::string_view element_type, json::array items);

using Entries = std::vector<std::pair<std::string, json::value>>;
// A compound, entries in this order.
json::value compound(const Entries& entries);
// The value part of a compound, for list items.
json::object entries(const Entries& entries);

// A root compound named `name` (prismarine-nbt's document form).
json::value root_document(json::value root_compound, std::string_view name = "");

// {"x": Int, "y": Int, "z": Int}.
json::value vec3(std::int64_t x, std::int64_t y, std::int64_t z);

}  // namespace test_support::nbt_json

namespace test_support {

struct NbtFile {
  std::filesystem::path out;
  json::value document;
  bool gzip = true;
};

// Writes every file in one run of the peer; false when it failed.
bool write_nbt_files(const std::vector<NbtFile>& files);

// Convenience: one document, its bytes ("" when the peer failed).
std::string nbt_bytes(const std::filesystem::path& scratch, const json::value& document,
                      bool gzip = true);

// A Sponge v2 file from prismarine-schematic: block names (the game's ids
// without namespace, for game version `version`) and a palette index per
// cell, x fastest, then z, then y. `layers` instead of `blocks` fills the
// lowest layers with palette entry 1.
struct SpongeLayout {
  std::string version = "1.16.4";
  std::uint32_t x = 1, y = 1, z = 1;
  std::vector<std::string> palette;
  std::vector<std::uint32_t> blocks;
  std::uint32_t layers = 0;
};
bool write_sponge2(const SpongeLayout& layout, const std::filesystem::path& out);

// Values packed at `bits` each into one little-endian bit stream of longs,
// entries spanning two longs where they fall so, as Litematica stores them.
std::vector<std::int64_t> pack_bits(std::span<const std::uint32_t> values, unsigned bits);

}  // namespace test_support
