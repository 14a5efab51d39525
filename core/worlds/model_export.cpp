// The two box formats: an OBJ/MTL surface model and a Sponge schematic.

#include "core/worlds/model_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/worlds/compression.h"
#include "core/worlds/modified_utf8.h"
#include "core/worlds/world_export_data.h"
#include "platform/file_descriptor.h"

namespace worlds {
namespace {

namespace wed = worlds::world_export_data;
namespace fs = std::filesystem;
using worlds::Tag;

// Each face writes four vertices of its own, so this also caps the model at 3.2 million vertex
// lines.
constexpr std::uint64_t kMaxFaces = 800'000;

// dx, dy, dz lead to the neighbour that must be air for the face to show. The corners are offsets
// within the unit cube, listed counter-clockwise as seen from outside; another order would turn
// the face's normal inward.
struct Face {
  int dx, dy, dz;
  int corners[4][3];
};
constexpr Face kFaces[] = {
    {-1, 0, 0, {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}},
    {1, 0, 0, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}},
    {0, -1, 0, {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}}},
    {0, 1, 0, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}},
    {0, 0, -1, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
    {0, 0, 1, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}},
};

constexpr std::string_view kReadme =
    "Kestrove OBJ/MTL 体素表面模型\n"
    "将 world.obj 和 world.mtl 放在同一文件夹中导入建模软件。\n"
    "每格方块为 1 个模型单位，原点在所选范围的最小坐标。\n"
    "仅导出可见方块表面及近似纯色材质；不包含原版或模组材质贴图，楼梯、植物、流体等按方块轮廓显示。"
    "\n"
    "不包含玩家、活动实体或背包。\n";

// A buffered text file that remembers the first write failure.
class TextFile {
 public:
  // An existing file of that name is emptied, unlike in `schematic`, which refuses one.
  static Result<TextFile> create(const fs::path& path) {
    platform::FileDescriptor fd(platform::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return fail(base::last_os_error());
    return TextFile(std::move(fd));
  }
  // Text stays in memory until 1 MiB has gathered, so success here doesn't mean it was written; a
  // disk error may only show in a later put or in close.
  Result<void> put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= 1 << 20) return flush();
    return {};
  }
  Result<void> flush() {
    if (!platform::write_all(fd_.get(), buffer_)) return fail(base::last_os_error());
    buffer_.clear();
    return {};
  }
  // Has to be called on success: the destructor doesn't flush, so the last part of the text would
  // be lost.
  Result<void> close() {
    KS_TRY(flush());
    if (!fd_.close()) return fail(base::last_os_error());
    return {};
  }

 private:
  explicit TextFile(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
  platform::FileDescriptor fd_;
  std::string buffer_;
};

// Maps 0..255 to the 0..1 range of MTL colours: 128 gives 0.5020.
std::string four_decimals(std::uint8_t channel) {
  char text[16];
  std::snprintf(text, sizeof text, "%.4f", channel / 255.0);
  return text;
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// Zero still takes one byte.
void put_varint(std::string& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

// Writes a quad wherever a solid cell touches air, going layer by layer from the bottom. Materials
// come first, one for each palette entry, air included, so that block_N is always palette index N.
Result<void> obj(const fs::path& working_folder, const Grid& grid, const base::CancelFlag& cancel,
                 const JobReport& report) {
  KS_TRY_ASSIGN(TextFile model, TextFile::create(working_folder / kModelFile));
  KS_TRY_ASSIGN(TextFile materials, TextFile::create(working_folder / kMaterialsFile));
  KS_TRY(model.put(
      "# Kestrove voxel surface model; one block = one unit\nmtllib world.mtl\no World\n"));
  for (std::size_t i = 0; i < grid.palette.size(); ++i) {
    const auto color = wed::color(grid.palette[i]);
    KS_TRY(materials.put("# " + grid.palette[i] + "\nnewmtl block_" + std::to_string(i) + "\nKd " +
                         four_decimals(color[0]) + " " + four_decimals(color[1]) + " " +
                         four_decimals(color[2]) + "\nKa 0.1 0.1 0.1\nd 1\nillum 1\n\n"));
  }
  const auto [w, h, d] = grid.size;
  // Air is worked out once per palette entry, so the cell loops only look up a flag.
  std::vector<bool> air(grid.palette.size());
  for (std::size_t i = 0; i < grid.palette.size(); ++i) air[i] = wed::air(grid.palette[i]);
  // The sizes are captured by copy: clang 14 cannot capture structured bindings.
  auto is_air = [&, w = w, h = h, d = d](std::int64_t x, std::int64_t y, std::int64_t z) {
    // Outside the grid counts as air, which closes the model at the edges of the box. The test
    // must come before the lookup, as these coordinates have no cell.
    if (x < 0 || y < 0 || z < 0 || x >= static_cast<std::int64_t>(w) ||
        y >= static_cast<std::int64_t>(h) || z >= static_cast<std::int64_t>(d))
      return true;
    // Cells run along x first, then z, then y. With w = 4 and d = 3, the cell x = 1, y = 2, z = 0
    // is (2 * 3 + 0) * 4 + 1 = 25.
    return static_cast<bool>(
        air[grid.cells[(static_cast<std::uint64_t>(y) * d + static_cast<std::uint64_t>(z)) * w +
                       static_cast<std::uint64_t>(x)]]);
  };
  std::uint64_t faces = 0;
  std::optional<std::uint32_t> material;
  for (std::uint64_t y = 0; y < h; ++y) {
    KS_TRY(wed::cancelled(cancel));
    for (std::uint64_t z = 0; z < d; ++z) {
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint32_t index = grid.cells[(y * d + z) * w + x];
        if (air[index]) continue;
        for (const Face& face : kFaces) {
          const auto sx = static_cast<std::int64_t>(x), sy = static_cast<std::int64_t>(y),
                     sz = static_cast<std::int64_t>(z);
          // Faces between two solid cells are hidden and skipped: two blocks side by side give 10
          // faces, not 12.
          if (!is_air(sx + face.dx, sy + face.dy, sz + face.dz)) continue;
          if (faces + 1 > kMaxFaces) return fail(std::string(kTooManyFaces));
          std::string lines;
          // A material line is written only when the index changes. `material` starts empty, so
          // the first face gets one too.
          if (material != index) {
            lines += "usemtl block_" + std::to_string(index) + "\n";
            material = index;
          }
          for (const auto& corner : face.corners)
            lines += "v " + std::to_string(sx + corner[0]) + " " + std::to_string(sy + corner[1]) +
                     " " + std::to_string(sz + corner[2]) + "\n";
          // OBJ numbers vertices from 1 through the whole file, so with 2 faces written the next
          // one uses 9 to 12. This relies on each face adding exactly four.
          const std::uint64_t first = 4 * faces + 1;
          lines += "f " + std::to_string(first) + " " + std::to_string(first + 1) + " " +
                   std::to_string(first + 2) + " " + std::to_string(first + 3) + "\n";
          ++faces;
          KS_TRY(model.put(lines));
        }
      }
    }
    report.progress(y + 1, h);
  }
  KS_TRY(model.close());
  KS_TRY(materials.close());
  KS_TRY_ASSIGN(TextFile readme, TextFile::create(working_folder / kReadmeFile));
  KS_TRY(readme.put(kReadme));
  return readme.close();
}

// The whole document is built in memory before the file is opened, so a cancel during encoding
// leaves no file behind.
Result<void> schematic(const Grid& grid, const fs::path& path, std::string_view save_name,
                       const base::CancelFlag& cancel) {
  std::string block_data;
  // The grid's x, z, y order is also the one the Sponge format uses, so cells are written as they
  // come.
  for (std::size_t i = 0; i < grid.cells.size(); ++i) {
    if (i % 4096 == 0) KS_TRY(wed::cancelled(cancel));
    put_varint(block_data, grid.cells[i]);
  }
  worlds::Compound palette;
  // Each name maps to its palette position, the same number the block data holds.
  for (std::size_t i = 0; i < grid.palette.size(); ++i)
    palette.entries.push_back({grid.palette[i], Tag{static_cast<std::int32_t>(i)}});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  worlds::Compound metadata;
  metadata.entries.push_back({"Name", Tag{worlds::String{modified_utf8(save_name)}}});
  metadata.entries.push_back({"Date", Tag{static_cast<std::int64_t>(seconds * 1000)}});
  worlds::Compound root;
  auto add = [&root](std::string name, Tag tag) {
    root.entries.push_back({std::move(name), std::move(tag)});
  };
  add("Version", Tag{std::int32_t{2}});
  add("DataVersion", Tag{grid.data_version});
  // Only the low 16 bits are kept in a signed short, so a width of 40000 is stored as -25536 and
  // has to be read as unsigned.
  add("Width", Tag{static_cast<std::int16_t>(grid.size[0] & 0xFFFF)});
  add("Height", Tag{static_cast<std::int16_t>(grid.size[1] & 0xFFFF)});
  add("Length", Tag{static_cast<std::int16_t>(grid.size[2] & 0xFFFF)});
  add("Offset", Tag{worlds::IntArray{{0, 0, 0}}});
  add("PaletteMax", Tag{static_cast<std::int32_t>(grid.palette.size())});
  add("Palette", Tag{std::move(palette)});
  add("BlockData", Tag{worlds::ByteArray{std::move(block_data)}});
  // 10 is the NBT type number of a compound, given even for the empty entity list.
  add("BlockEntities", Tag{worlds::List{10, grid.block_entities}});
  add("Entities", Tag{worlds::List{10, {}}});
  add("Metadata", Tag{std::move(metadata)});
  const std::string document = worlds::document("Schematic", Tag{std::move(root)});

  platform::FileDescriptor file(platform::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
  if (!file.valid()) return fail(base::last_os_error());
  KS_TRY(worlds::write_gzip(file.get(), document, 9));
  // Flushed before closing, and both results are checked, so success is reported only after the
  // system has accepted the data for the disk.
  if (::fsync(file.get()) != 0) return fail(base::last_os_error());
  if (!file.close()) return fail(base::last_os_error());
  return {};
}

}  // namespace worlds
