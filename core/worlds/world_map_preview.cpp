/*
 * Draws a square, top-down picture of part of a dimension and returns it as JSON with its position
 * and highest block. world_export_preview checks the range, finds the folder, waits for a render
 * slot and runs render_map on the blocking pool. render_map paints a checkerboard, then passes
 * every section of each chunk it finds to Map::draw, which overwrites a pixel whenever it meets a
 * higher block. The colour and height arrays share one pixel index, so both must be updated
 * together.
 */
#include "core/worlds/world_map_preview.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "core/base/data_url.h"
#include "core/base/runtime.h"
#include "core/worlds/chunk_sections.h"
#include "core/worlds/preview_images.h"
#include "core/worlds/save_files.h"
#include "core/worlds/save_lookup.h"
#include "core/worlds/world_export_data.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

namespace wed = worlds::world_export_data;

// The height each pixel starts with. One that still has it at the end never got a block.
constexpr std::int64_t kNoBlock = std::numeric_limits<std::int32_t>::min();
constexpr std::uint8_t kDarkSquare = 213, kLightSquare = 224;
constexpr std::uint32_t kSquare = 8;

struct Map {
  std::int64_t min_x = 0, min_z = 0;
  std::int64_t span = 0, scale = 1;
  std::vector<std::uint8_t> rgb;
  std::vector<std::int64_t> heights;

  // The pixel a block column is drawn on, when it is on the sampling grid.
  std::optional<std::size_t> pixel(std::int64_t x, std::int64_t z) const {
    const std::int64_t dx = x - min_x, dz = z - min_z;
    if (dx < 0 || dz < 0 || dx >= span || dz >= span || dx % scale != 0 || dz % scale != 0)
      return std::nullopt;
    return static_cast<std::size_t>((dz / scale) * kPreviewSide + dx / scale);
  }

  // Draws the section's highest blocks; a state's air test and colour are
  // worked out once, when a cell first needs them.
  void draw(std::int64_t cx, std::int64_t cz, const Section& section) {
    // The outer optional is empty until a state is looked at; the inner one is empty when the
    // state is not drawn.
    std::vector<std::optional<std::optional<wed::Color>>> looks(section.states.size());
    for (int y = 15; y >= 0; --y) {
      const std::int64_t world_y = 16LL * section.y + y;
      for (int z = 0; z < 16; ++z) {
        for (int x = 0; x < 16; ++x) {
          auto at = pixel(cx * 16 + x, cz * 16 + z);
          // Comparing with the stored height makes the order of the sections irrelevant, and going
          // down from y 15 lets a drawn pixel skip the cells below.
          if (!at || world_y <= heights[*at]) continue;
          const std::uint16_t state = section.cells[static_cast<std::size_t>(y * 256 + z * 16 + x)];
          auto& look = looks[state];
          if (!look) {
            const std::string& text = section.states[state];
            look = wed::air(text) ? std::optional<wed::Color>() : wed::color(text);
          }
          if (!*look) continue;
          heights[*at] = world_y;
          std::copy_n((**look).begin(), 3, rgb.begin() + static_cast<std::ptrdiff_t>(*at * 3));
        }
      }
    }
  }
};

}  // namespace

base::AsyncSemaphore& preview_slots() {
  static base::AsyncSemaphore slots(kPreviewSlots);
  return slots;
}

Result<json::value> render_map(const fs::path& dimension_folder, std::int32_t center_x,
                               std::int32_t center_z, std::uint32_t span) {
  Map map;
  map.span = span;
  // Span must be 128 or 256, giving scale 1 or 2; below 128 the scale would be 0 and pixel would
  // divide by it.
  map.scale = span / kPreviewSide;
  map.min_x = static_cast<std::int64_t>(center_x) - span / 2;
  map.min_z = static_cast<std::int64_t>(center_z) - span / 2;
  map.rgb.resize(std::size_t{kPreviewSide} * kPreviewSide * 3);
  map.heights.assign(std::size_t{kPreviewSide} * kPreviewSide, kNoBlock);
  for (std::uint32_t row = 0; row < kPreviewSide; ++row)
    for (std::uint32_t column = 0; column < kPreviewSide; ++column) {
      const bool dark = (row / kSquare) % 2 == (column / kSquare) % 2;
      std::fill_n(map.rgb.begin() + (row * kPreviewSide + column) * 3, 3,
                  dark ? kDarkSquare : kLightSquare);
    }

  std::int64_t known_chunks = 0;
  const std::int64_t last_x = map.min_x + span - 1, last_z = map.min_z + span - 1;
  // Floor division keeps negative positions in the right chunk. Centre 8 with span 128 covers
  // blocks -56 to 71, so chunks -4 to 4; plain division would start at -3 and lose a strip.
  for (std::int64_t cz = wed::floor_div(map.min_z, 16); cz <= wed::floor_div(last_z, 16); ++cz) {
    for (std::int64_t cx = wed::floor_div(map.min_x, 16); cx <= wed::floor_div(last_x, 16); ++cx) {
      KS_TRY_ASSIGN(std::optional<Tag> root,
                    wed::chunk(dimension_folder, static_cast<std::int32_t>(cx),
                               static_cast<std::int32_t>(cz)));
      // An absent chunk leaves the checkerboard visible, whereas a failed read ends the render.
      if (!root) continue;
      ++known_chunks;
      KS_TRY(visit_sections(*root, [&](Section& section) -> Result<void> {
        map.draw(cx, cz, section);
        return {};
      }));
    }
  }

  KS_TRY_ASSIGN(std::string png, encode_rgb(kPreviewSide, kPreviewSide, map.rgb));
  // Covers only the sampled columns, so at scale 2 a peak between samples is not counted.
  const std::int64_t highest = *std::max_element(map.heights.begin(), map.heights.end());
  return json::value(json::object{
      {"image", base::data_url("image/png", png)},
      {"min_x", map.min_x},
      {"min_z", map.min_z},
      {"span", span},
      {"known_chunks", known_chunks},
      {"highest_y", highest == kNoBlock ? json::value(nullptr) : json::value(highest)},
  });
}

boost::asio::awaitable<Result<json::value>> world_export_preview(
    state::AppState& state, std::string id, std::string name, std::string dimension_id,
    std::int32_t center_x, std::int32_t center_z, std::uint32_t span) {
  // Only the two spans render_map can scale are let through, and the centre limit keeps the chunk
  // positions within 32 bits.
  if ((span != kPreviewSide && span != 2 * kPreviewSide) || center_x < -kMaxPreviewCentre ||
      center_x > kMaxPreviewCentre || center_z < -kMaxPreviewCentre || center_z > kMaxPreviewCentre)
    co_return fail(std::string(kBadPreviewRange));
  KS_CO_TRY_ASSIGN(fs::path save, world(state, id, name));
  KS_CO_TRY_ASSIGN(fs::path folder, dimension(save, dimension_id));

  // Taken after the lookups, so a refused request never waits, and held until the render is done.
  base::AsyncSemaphore::Permit slot = co_await preview_slots().acquire();
  auto work = [folder = std::move(folder), center_x, center_z, span]() -> Result<json::value> {
    try {
      return render_map(folder, center_x, center_z, span);
    } catch (const std::exception&) {
      return fail(std::string(kPreviewInterrupted));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
