/*
 * Builds NBT documents in memory as byte strings. A small append-only writer emits tag headers and
 * big-endian numbers, and the functions below chain its calls in file order, from the root
 * compound down to the matching closes, then take the result. The writer does not check nesting,
 * so each open needs its own close before take.
 */
#include "tests/support/schematic_hand_files.h"

namespace test_support {

namespace {

enum : std::uint8_t { kEnd = 0, kShort = 2, kInt = 3, kByteArray = 7, kCompound = 10 };

// Appends named tags; compounds are opened and closed by hand.
class Nbt {
 public:
  Nbt& open(std::string_view name) { return head(kCompound, name); }
  Nbt& close() {
    out_.push_back(static_cast<char>(kEnd));
    return *this;
  }
  Nbt& int32(std::string_view name, std::int32_t value) {
    head(kInt, name);
    return be(static_cast<std::uint32_t>(value), 4);
  }
  Nbt& int16(std::string_view name, std::uint16_t value) {
    head(kShort, name);
    return be(value, 2);
  }
  // `count` is stored as given and never compared with `bytes`, which lets nbt_with_array_count
  // announce a length its payload does not have.
  Nbt& byte_array(std::string_view name, std::int32_t count, std::string_view bytes) {
    head(kByteArray, name);
    be(static_cast<std::uint32_t>(count), 4);
    out_.append(bytes);
    return *this;
  }
  // Moves the buffer out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  Nbt& head(std::uint8_t kind, std::string_view name) {
    out_.push_back(static_cast<char>(kind));
    be(name.size(), 2);
    out_.append(name);
    return *this;
  }
  // Appends the low `bytes` bytes, highest first: be(3465, 4) gives 00 00 0D 89.
  Nbt& be(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  std::string out_;
};

// Seven bits per byte, lowest group first, the high bit set while more follow: 300 becomes AC 02.
// The loop body runs before its test, so zero still gives one byte.
std::string varints(const std::vector<std::uint32_t>& values) {
  std::string out;
  for (std::uint32_t value : values) {
    do {
      std::uint8_t low = value & 0x7F;
      value >>= 7;
      out.push_back(static_cast<char>(value ? low | 0x80 : low));
    } while (value);
  }
  return out;
}

}  // namespace

std::string sponge_v2(const SpongeBox& box) {
  Nbt nbt;
  nbt.open("Schematic").int32("Version", 2).int32("DataVersion", 3465);
  nbt.int16("Width", box.width).int16("Height", box.height).int16("Length", box.length);
  nbt.int32("PaletteMax", static_cast<std::int32_t>(box.palette.size()));
  nbt.open("Palette");
  for (std::size_t i = 0; i < box.palette.size(); ++i)
    nbt.int32(box.palette[i], static_cast<std::int32_t>(i));
  nbt.close();
  const std::string data = varints(box.cells);
  nbt.byte_array("BlockData", static_cast<std::int32_t>(data.size()), data);
  return nbt.close().take();
}

std::string filled_sponge_v2(std::uint16_t width, std::uint16_t height, std::uint16_t length,
                             std::string_view block) {
  SpongeBox box{width, height, length, {"minecraft:air", std::string(block)}, {}};
  // Widening the first factor keeps the product out of int, which three 16-bit sizes can overflow.
  box.cells.assign(std::size_t{width} * height * length, 1);
  return sponge_v2(box);
}

std::string nbt_with_array_count(std::int32_t count) {
  return Nbt().open("Schematic").byte_array("BlockData", count, "").close().take();
}

// Numbering starts at 1 so that block_i sits at palette index i, with air at 0.
std::string sponge_v2_with_palette(std::size_t blocks) {
  SpongeBox box{1, 1, 1, {"minecraft:air"}, {1}};
  for (std::size_t i = 1; i <= blocks; ++i)
    box.palette.push_back("minecraft:block_" + std::to_string(i));
  return sponge_v2(box);
}

std::string litematica_with_regions(std::size_t regions) {
  Nbt nbt;
  nbt.open("").int32("Version", 6).int32("MinecraftDataVersion", 3465).open("Regions");
  for (std::size_t i = 0; i < regions; ++i) nbt.open("region_" + std::to_string(i)).close();
  return nbt.close().close().take();
}

}  // namespace test_support
