/*
 * Produces the 3-D view of one schematic file. The coroutine finds the instance, waits for the
 * shared worker permit and sends the blocking work to the pool, where the grid is loaded and
 * paired with either its cached colour mesh or a newly rendered textured one. Both branches fill
 * the same record, which can then be written out as JSON. Expected failures travel as sentences in
 * a Result from the lowest step up to the awaiting caller.
 */
#include "core/worlds/schematic_preview.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/base/runtime.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/version_files.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_assets.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_models.h"
#include "core/worlds/schematic_preview_mesh.h"

namespace worlds::schematics {

namespace fs = std::filesystem;

json::value limits_json(const RenderBudget& budget) {
  return json::object{
      {"input_bytes", budget.input_bytes}, {"nbt_bytes", budget.nbt_bytes},
      {"max_volume", budget.max_volume},   {"max_blocks", budget.max_blocks},
      {"max_faces", budget.max_faces},     {"max_dimension", budget.max_dimension},
      {"allocation", budget.allocation},   {"array_items", budget.array_items},
  };
}

// The texture key is written as null when there is no atlas, so both kinds of preview have the
// same set of keys.
json::value to_json(const Preview& preview) {
  return json::object{
      {"name", preview.name},
      {"signature", preview.signature},
      {"format", preview.format},
      {"dimensions", json::array{preview.dimensions.x, preview.dimensions.y, preview.dimensions.z}},
      {"blocks", preview.blocks},
      {"faces", preview.faces},
      {"vertex_count", preview.vertex_count},
      {"mesh_base64", preview.mesh_base64},
      {"warning", preview.warning},
      {"mesh_format", preview.mesh_format},
      {"texture_data_url",
       preview.texture_data_url ? json::value(*preview.texture_data_url) : json::value(nullptr)},
      {"precise", preview.precise},
      {"limits", limits_json(preview.limits)},
  };
}

namespace {

// The textured mesh from the instance's client jar, resource packs and mods.
Result<Rendered> textured(const fs::path& game_dir, const fs::path& content_root,
                          const std::string& version, const Grid& grid,
                          const RenderBudget& budget) {
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(content_root, version));
  // The jar is looked up by the resolved jar_id, not by the version name passed in.
  KS_TRY_ASSIGN(fs::path jar, game::versions::version_file(content_root, resolved.jar_id, "jar"));
  std::error_code error;
  // With the error_code overload a missing or unreadable path gives false instead of throwing, so
  // both end in the sentence about the client jar.
  if (!fs::is_regular_file(jar, error)) return fail(std::string(kNoClientJar));
  Assets assets = Assets::for_instance(game_dir, jar);
  return render_assets(assets, grid, budget);
}

}  // namespace

Result<Preview> preview_body(const fs::path& game_dir, const fs::path& content_root,
                             const std::string& version, const std::string& name, bool precise) {
  const RenderBudget budget = detail_budget();
  // Must come before the load: the volume limit in force is part of the cache key, and meshing
  // reads its face limit from the same thread-wide budget.
  BudgetGuard installed(budget);
  // The colour mesh is requested only when it will be shown; the precise branch builds its own.
  auto loaded = grid_file(game_dir, name, !precise);
  if (!loaded) return fail(std::move(loaded).error().sentence);
  const Grid& grid = *loaded->grid;

  Preview preview{.name = name,
                  .signature = loaded->key,
                  .format = grid.format,
                  .dimensions = grid.dimensions,
                  .blocks = grid.blocks,
                  .precise = precise,
                  .limits = budget};
  if (!precise) {
    if (!loaded->mesh) return fail(std::string(kMeshFailed));
    preview.faces = grid.faces;
    preview.mesh_base64 = *loaded->mesh;
    preview.warning = std::string(kColorMeshWarning);
    preview.mesh_format = std::string(kColorMeshFormat);
  } else {
    // The face count below comes from the renderer, since block models need not yield the number
    // of cube faces the grid counted.
    KS_TRY_ASSIGN(Rendered rendered, textured(game_dir, content_root, version, grid, budget));
    preview.faces = rendered.faces;
    preview.mesh_base64 = std::move(rendered.mesh_base64);
    preview.warning = std::move(rendered.warning);
    preview.mesh_format = std::string(kTexturedMeshFormat);
    preview.texture_data_url = std::move(rendered.atlas_data_url);
  }
  // Vertices are not shared between triangles: a lone cube has 6 faces and so 36 vertices.
  preview.vertex_count = preview.faces * 6;
  return preview;
}

boost::asio::awaitable<Result<Preview>> schematic_preview(state::AppState& state, std::string id,
                                                          std::string name,
                                                          std::optional<bool> precise) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  fs::path root = game::versions::content_root(state.data_dir(), instance);

  // Awaited before entering the pool, so a queued request occupies no pool thread. The permit
  // lives in the coroutine frame and is held until the blocking work has finished.
  base::AsyncSemaphore::Permit permit = co_await worker().acquire();
  if (!permit.owns()) co_return fail(std::string(kPreviewClosed));
  // The task owns its paths and strings and never touches `state` from the pool thread. An absent
  // `precise` means the colour mesh.
  auto work = [game_dir = fs::path(instance.game_dir), root = std::move(root),
               version = instance.version, name = std::move(name),
               precise = precise.value_or(false)]() -> Result<Preview> {
    try {
      return preview_body(game_dir, root, version, name, precise);
    } catch (const std::exception& failure) {
      return fail(std::string(failure.what()));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds::schematics
