#pragma once
// Parsed schematic grids kept for the process, keyed by what the file holds:
// the 3-D preview and the thumbnail load files only through grid_file, under
// the budget they installed on the calling thread, and at most one of them
// runs at a time (the one permit of worker()).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async_semaphore.h"
#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

inline constexpr std::string_view kFileOverInputBudget =
    "文件超过 {} MB，为控制内存占用不生成预览。";

inline constexpr std::size_t kCachedGrids = 8;
inline constexpr std::uint64_t kCacheWeight = 16'777'216;  // 16 MiB of estimated bytes

// The single permit that schematic previews and thumbnails each hold for
// the whole of their background work.
base::AsyncSemaphore& worker();

struct LoadedGrid {
  std::string key;  // 64 lower-case hexadecimal digits
  std::shared_ptr<const Grid> grid;
  std::shared_ptr<const std::string> mesh;  // base64 colour mesh, null unless asked for
};

// SHA-256 over the file's bytes, its canonical extension and `max_volume`
// as 8 bytes little-endian, in lower-case hexadecimal.
std::string cache_key(std::string_view bytes, std::string_view extension, std::uint64_t max_volume);

// The grid estimate the 16 MiB limit counts: 6 bytes a cell, each palette
// name with 32 bytes more, the thumbnail text and 512.
std::uint64_t grid_weight(const Grid& grid);

// Loads one file of an instance's schematic library under the budget in
// force on this thread, through the cache; with `need_mesh` the colour mesh
// is built once and kept with the grid. The error's kind says whether a
// field of that budget refused the file (Refusal::budget); every other
// failure, the library's and the system's included, is Refusal::malformed or
// the parser's fixed_limit. Blocks: the cache's lock is held for the whole
// load, parse and mesh included.
ParseResult<LoadedGrid> grid_file(const std::filesystem::path& game_dir, std::string_view name,
                                  bool need_mesh);

// The cached keys, least recently used first.
std::vector<std::string> cached_keys();

}  // namespace worlds::schematics
