// The block grid of a box: every chunk the box touches, in both palette
// packings and the pre-flattening numeric layout.

#include "core/worlds/block_grid.h"

#include <algorithm>
#include <unordered_map>

#include "core/jobs/job.h"
#include "core/worlds/chunk_sections.h"
#include "core/worlds/export_body.h"
#include "core/worlds/world_export_data.h"

namespace worlds {
namespace {

namespace wed = worlds::world_export_data;
using worlds::Tag;

// Limits for the whole grid, not per chunk: exactly 4096 entities are accepted and the next one
// fails the export.
constexpr std::size_t kMaxBlockEntities = 4096;
constexpr std::size_t kMaxBlockEntityBytes = 16 * 1024 * 1024;
constexpr std::int32_t kFlatteningVersion = 1631;

// Merges the palettes of single sections into the one palette of the grid. It holds references, so
// the box and the grid must outlive it. lookup mirrors grid.palette: each text maps to its
// position there, and the two must only grow together.
struct Builder {
  const Bounds& box;
  Grid& grid;
  std::unordered_map<std::string, std::uint32_t> lookup;

  std::uint32_t index_of(const std::string& state) {
    // The current palette size is the index a new state would get. With only air present, the
    // first "minecraft:stone" gets 1 and is appended; a later call finds it, ignores the offered
    // size and returns 1 again.
    auto [it, added] = lookup.emplace(state, static_cast<std::uint32_t>(grid.palette.size()));
    if (added) grid.palette.push_back(state);
    return it->second;
  }

  // Places one decoded section (local indices in y, z, x order).
  void place(std::int32_t cx, std::int32_t cz, std::int32_t section_y,
             const std::vector<std::string>& palette, const std::vector<std::uint16_t>& local) {
    // Section heights can be negative: section_y -4 covers y -64 to -49. The 64-bit product keeps
    // extreme heights from overflowing.
    const std::int64_t base_y = 16LL * section_y;
    if (base_y + 15 < box.min_y || base_y > box.max_y) return;
    // Translates the section's palette once, so the cell loop copies numbers instead of hashing
    // strings. Entries whose cells all lie outside the box are still added to the grid's palette.
    std::vector<std::uint32_t> mapped;
    mapped.reserve(palette.size());
    for (const auto& state : palette) mapped.push_back(index_of(state));
    const std::uint64_t w = grid.size[0], d = grid.size[2];
    for (int y = 0; y < 16; ++y) {
      const std::int64_t wy = base_y + y;
      if (wy < box.min_y || wy > box.max_y) continue;
      for (int z = 0; z < 16; ++z) {
        const std::int64_t wz = 16LL * cz + z;
        if (wz < box.min_z || wz > box.max_z) continue;
        for (int x = 0; x < 16; ++x) {
          const std::int64_t wx = 16LL * cx + x;
          if (wx < box.min_x || wx > box.max_x) continue;
          // Position relative to the box's lowest corner, x fastest, then z, then y. In a box 4
          // wide and 3 deep, the offset x 1, y 2, z 1 gives (2 * 3 + 1) * 4 + 1 = 29. The range
          // checks above keep the unsigned casts from wrapping.
          const std::uint64_t cell = (static_cast<std::uint64_t>(wy - box.min_y) * d +
                                      static_cast<std::uint64_t>(wz - box.min_z)) *
                                         w +
                                     static_cast<std::uint64_t>(wx - box.min_x);
          grid.cells[cell] = mapped[local[y * 256 + z * 16 + x]];
        }
      }
    }
  }
};

// The first name wins when both exist, even if its value has a type the caller cannot use.
const Tag* first_of(const Tag& tag, std::string_view a, std::string_view b) {
  if (const Tag* found = worlds::child(tag, a)) return found;
  return worlds::child(tag, b);
}

// Maps old ids without a namespace, with exact case; "Trap" gives "dispenser". An unknown id gives
// nothing, which collect_entities() turns into a failure.
std::optional<std::string_view> legacy_entity_id(std::string_view stored) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"Sign", "sign"},
      {"Trap", "dispenser"},
      {"Chest", "chest"},
      {"Hopper", "hopper"},
      {"Furnace", "furnace"},
      {"Control", "command_block"},
      {"Cauldron", "brewing_stand"},
      {"MobSpawner", "mob_spawner"},
      {"EnderChest", "ender_chest"},
  };
  for (const auto& [from, to] : kTable)
    if (from == stored) return to;
  return std::nullopt;
}

// Copies the chunk's block entities that lie in the box into the grid, in the form with "Id" and
// "Pos". entity_bytes belongs to the caller and runs on from chunk to chunk.
Result<void> collect_entities(const Tag& level, const Bounds& box, Grid& grid,
                              std::size_t& entity_bytes) {
  const Tag* list_tag = first_of(level, "block_entities", "TileEntities");
  const auto* list = list_tag ? std::get_if<worlds::List>(&list_tag->value) : nullptr;
  if (!list) return {};
  for (const Tag& element : list->items) {
    const auto* compound = std::get_if<worlds::Compound>(&element.value);
    auto x = wed::number(worlds::child(element, "x"));
    auto y = wed::number(worlds::child(element, "y"));
    auto z = wed::number(worlds::child(element, "z"));
    if (!compound || !x || !y || !z) continue;
    // Position is tested before the id, so an entity outside the box cannot fail the export
    // through an id that has no mapping.
    if (*x < box.min_x || *x > box.max_x || *y < box.min_y || *y > box.max_y || *z < box.min_z ||
        *z > box.max_z)
      continue;
    worlds::Compound copy;
    // Both spellings of the id and the old position are left out, because "Id" and "Pos" are added
    // afresh below and would otherwise appear twice.
    for (const auto& entry : compound->entries) {
      static constexpr std::string_view kDropped[] = {"x", "y", "z", "id", "Id", "Pos"};
      if (std::find(std::begin(kDropped), std::end(kDropped), entry.name) == std::end(kDropped))
        copy.entries.push_back(entry);
    }
    auto id = wed::text(worlds::child(element, "id"));
    if (!id) return fail(std::string(kBlockEntityUnmapped));
    // An id with a colon is taken as it is; one without goes through the table and gains the
    // "minecraft:" prefix.
    if (id->find(':') == std::string::npos) {
      auto mapped = legacy_entity_id(*id);
      if (!mapped) return fail(std::string(kBlockEntityUnmapped));
      *id = "minecraft:" + std::string(*mapped);
    }
    copy.entries.push_back({"Id", Tag{worlds::String{std::move(*id)}}});
    // Positions become relative to the box: with min_x 100, a block entity at x 103 is stored at
    // 3.
    copy.entries.push_back(
        {"Pos", Tag{worlds::IntArray{{*x - box.min_x, *y - box.min_y, *z - box.min_z}}}});
    Tag entity{std::move(copy)};
    // Written out only to measure its size; the text is dropped and the tag itself is kept.
    std::string payload;
    worlds::write(payload, entity);
    entity_bytes += payload.size();
    if (entity_bytes > kMaxBlockEntityBytes || grid.block_entities.size() >= kMaxBlockEntities)
      return fail(std::string(kTooManyBlockEntities));
    grid.block_entities.push_back(std::move(entity));
  }
  return {};
}

}  // namespace

// Without a reporter the call does nothing, so read_grid() can report unconditionally.
void JobReport::progress(std::uint64_t done, std::uint64_t total) const {
  if (reporter) reporter->report(kStepExport, done, total);
}

// Walks the chunks the box touches, row by row in z, and lets the builder copy each section's
// cells. The first error or a cancellation abandons the grid.
Result<Grid> read_grid(const std::filesystem::path& dimension_folder, const Bounds& box,
                       std::int32_t data_version, bool block_entities,
                       const base::CancelFlag& cancel, const JobReport& report) {
  Grid grid;
  KS_TRY_ASSIGN(grid.size, box.sizes());
  grid.data_version = data_version;
  // Air must be entry 0 in both the palette and the builder's lookup, because the cells start as
  // 0. Whatever no section covers, including a missing chunk, therefore stays air.
  grid.palette.push_back("minecraft:air");
  grid.cells.assign(grid.size[0] * grid.size[1] * grid.size[2], 0);
  Builder builder{box, grid, {{"minecraft:air", 0}}};

  // Chunk coordinates must round down, not toward zero: x -1 lies in chunk -1, which spans -16 to
  // -1. A box from x -1 to 16 thus touches chunks -1, 0 and 1.
  const std::int64_t cx0 = wed::floor_div(box.min_x, 16), cx1 = wed::floor_div(box.max_x, 16);
  const std::int64_t cz0 = wed::floor_div(box.min_z, 16), cz1 = wed::floor_div(box.max_z, 16);
  const std::uint64_t total = static_cast<std::uint64_t>((cx1 - cx0 + 1) * (cz1 - cz0 + 1));
  std::uint64_t handled = 0;
  std::size_t entity_bytes = 0;
  for (std::int64_t cz = cz0; cz <= cz1; ++cz) {
    for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
      KS_TRY(wed::cancelled(cancel));
      KS_TRY_ASSIGN(std::optional<Tag> root,
                    wed::chunk(dimension_folder, static_cast<std::int32_t>(cx),
                               static_cast<std::int32_t>(cz)));
      // A chunk that is not there is no error; it is counted so that the caller can mention it.
      if (!root) {
        ++grid.missing;
      } else {
        const Tag& level = chunk_level(*root);
        bool converted = false;
        KS_TRY(visit_sections(*root, [&](Section& section) -> Result<void> {
          KS_TRY(wed::cancelled(cancel));
          converted = converted || section.numeric;
          builder.place(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz), section.y,
                        section.states, section.cells);
          return {};
        }));
        // Numeric ids have been turned into state texts, so the grid may not claim a version below
        // the flattening one. A level version of 0 becomes 1631, while 2529 stays.
        if (converted) grid.data_version = std::max(grid.data_version, kFlatteningVersion);
        if (block_entities) KS_TRY(collect_entities(level, box, grid, entity_bytes));
      }
      // Missing chunks count as handled too, so the progress reaches the total.
      report.progress(++handled, total);
    }
  }
  // Asks about the palette text rather than testing for index 0, since other entries may count as
  // air as well. Collected block entities do not save a grid that holds only air.
  const bool all_air = std::all_of(grid.cells.begin(), grid.cells.end(), [&](std::uint32_t cell) {
    return wed::air(grid.palette[cell]);
  });
  if (all_air) return fail(std::string(kOnlyAir));
  return grid;
}

}  // namespace worlds
