/*
 * Loads a schematic's grid under the light budget and turns the outcome into the library page's
 * answer: a full thumbnail, a picture-less one, or an error. The coroutine looks up the instance,
 * waits for a worker permit and runs thumbnail_body on a blocking thread. The machine's own detail
 * budget is used just for deciding whether the 3-D view is offered.
 */
#include "core/worlds/schematic_thumbnail.h"

#include <exception>
#include <utility>

#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_preview.h"

namespace worlds::schematics {

namespace fs = std::filesystem;

// Breaks the build if the default budget changes and the light one is not changed with it.
static_assert(kLightBudget == kDefaultBudget);

json::value to_json(const Thumbnail& thumbnail) {
  return json::object{
      {"name", thumbnail.name},
      {"signature", thumbnail.signature},
      {"format", thumbnail.format},
      {"dimensions", thumbnail.dimensions
                         ? json::value(json::array{thumbnail.dimensions->x, thumbnail.dimensions->y,
                                                   thumbnail.dimensions->z})
                         : json::value(nullptr)},
      {"blocks", thumbnail.blocks ? json::value(*thumbnail.blocks) : json::value(nullptr)},
      {"thumbnail_data_url", thumbnail.thumbnail_data_url},
      {"previewable", thumbnail.previewable},
      {"reason", thumbnail.reason ? json::value(*thumbnail.reason) : json::value(nullptr)},
  };
}

Result<Thumbnail> thumbnail_body(const fs::path& game_dir, const std::string& name,
                                 const RenderBudget& detail) {
  // The guard lives inside the lambda, so the light budget is in force for the load and gone
  // before the result is examined.
  ParseResult<LoadedGrid> loaded = [&] {
    BudgetGuard installed(kLightBudget);
    return grid_file(game_dir, name, false);
  }();
  if (loaded) {
    const Grid& grid = *loaded->grid;
    Thumbnail thumbnail{.name = name,
                        .signature = loaded->key,
                        .format = grid.format,
                        .dimensions = grid.dimensions,
                        .blocks = grid.blocks,
                        .thumbnail_data_url = grid.thumbnail,
                        .previewable = grid.faces <= detail.max_faces};
    // The picture is still returned here; a grid with exactly max_faces faces counts as
    // previewable.
    if (!thumbnail.previewable)
      thumbnail.reason = base::fill(kFacesOverDetailLimit, {std::to_string(detail.max_faces)});
    return thumbnail;
  }
  // Only a limit of the light budget earns the picture-less answer; damage
  // and the limits no budget lifts fail with their own sentence.
  if (loaded.error().kind != Refusal::budget) return fail(std::move(loaded).error().sentence);
  // No grid exists, so dimensions and blocks stay empty and become null in the JSON. The reason is
  // set even when previewable is true, which happens if this machine's volume limit is above the
  // light one.
  return Thumbnail{.name = name,
                   .format = extension(name).value_or("schematic"),
                   .previewable = detail.max_volume > kLightBudget.max_volume,
                   .reason = std::string(kOverLightLimit)};
}

boost::asio::awaitable<Result<Thumbnail>> schematic_thumbnail(state::AppState& state,
                                                              std::string id, std::string name) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  // Held in the coroutine frame until the blocking work has finished, so the permit covers the
  // whole load and not just its start.
  base::AsyncSemaphore::Permit permit = co_await worker().acquire();
  if (!permit.owns()) co_return fail(std::string(kPreviewClosed));
  auto work = [game_dir = fs::path(instance.game_dir),
               name = std::move(name)]() -> Result<Thumbnail> {
    // Turns an exception from the load into an ordinary failure carrying its message.
    try {
      return thumbnail_body(game_dir, name, detail_budget());
    } catch (const std::exception& failure) {
      return fail(std::string(failure.what()));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds::schematics
