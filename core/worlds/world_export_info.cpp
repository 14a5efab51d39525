/*
 * Gathers the facts about a save that the export page shows and returns them as one JSON object.
 * world_export_info() first resolves the id and name to a save folder, then runs export_info_of()
 * through base::blocking, since that part reads the disk. Spawn and data version come from the
 * level data, the height range is derived from the version, and the dimensions from the folders
 * present.
 */
#include "core/worlds/world_export_info.h"

#include <sys/stat.h>

#include <array>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/base/runtime.h"
#include "core/worlds/save_files.h"
#include "core/worlds/save_lookup.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/world_list.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDimensions{{
    {"overworld", "主世界"},
    {"nether", "下界"},
    {"end", "末地"},
}};

// lstat does not follow links, so a symbolic link named region does not count as a folder.
bool has_region_folder(const fs::path& folder) {
  struct stat metadata {};
  return ::lstat((folder / "region").c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

}  // namespace

Result<json::value> export_info_of(const fs::path& save) {
  KS_TRY_ASSIGN(Document document, metadata(save));
  const Tag& level = level_data(document.root);
  // A key that is missing or holds a kind number() refuses, such as a Long, gives the fallback.
  const auto number = [&](std::string_view key, std::int32_t otherwise) {
    return world_export_data::number(child(level, key)).value_or(otherwise);
  };
  const std::int32_t data_version = number("DataVersion", 0);
  // Version 2824 gives 0 to 255 and 2825 gives -64 to 319. A save without a version counts as 0
  // and so gets the lower range.
  const bool tall = data_version >= kTallWorldsDataVersion;

  json::array dimensions;
  // The answer lists dimensions in the order of this table.
  for (const auto& [id, shown] : kDimensions) {
    auto folder = dimension(save, id);
    if (folder && has_region_folder(*folder))
      dimensions.push_back(json::object{{"id", id}, {"name", shown}});
  }
  return json::value(json::object{
      {"spawn_x", number("SpawnX", 0)},
      {"spawn_y", number("SpawnY", 64)},
      {"spawn_z", number("SpawnZ", 0)},
      {"min_y", tall ? -64 : 0},
      {"max_y", tall ? 319 : 255},
      {"data_version", data_version},
      {"dimensions", std::move(dimensions)},
      {"limits", json::object{{"schem", kSchemMaxBlocks},
                              {"obj", kObjMaxBlocks},
                              {"max_horizontal", kModelMaxSide},
                              {"max_height", kModelMaxHeight},
                              {"zip_horizontal", kZipMaxSide}}},
  });
}

boost::asio::awaitable<Result<json::value>> world_export_info(state::AppState& state,
                                                              std::string id, std::string name) {
  KS_CO_TRY_ASSIGN(fs::path save, world(state, id, name));
  auto work = [save = std::move(save)]() -> Result<json::value> {
    // An exception becomes a failed Result, so the awaiting caller has one kind of failure to
    // handle.
    try {
      return export_info_of(save);
    } catch (const std::exception&) {
      return fail(std::string(kExportInfoInterrupted));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
