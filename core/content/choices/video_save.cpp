/*
 * Turns the player's video values into options.txt entries and saves them, with a preset's entries
 * added when one is named. Lookup, range check and saving all run under the operation lock.
 * Nothing is written until the values have passed the check and the preset is known.
 */
#include "core/content/choices/video_save.h"

#include <algorithm>

#include "core/base/async_mutex.h"
#include "core/content/choices/video_presets.h"
#include "core/content/folders/instance_content.h"
#include "core/game/launch/video_defaults.h"
#include "core/game/launch/video_ownership.h"
#include "core/state/app_state.h"

namespace content::choices {
namespace {

bool in_range(const game::launch::instance_content::Video& video) {
  const auto within = [](std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
  };
  // The limits for fov match the scale used when saving: 30 becomes -1, 70 becomes 0 and 110
  // becomes 1. The simulation distance is optional and is checked when given.
  return within(video.fov, 30, 110) && within(video.render_distance, 2, 32) &&
         within(video.brightness, 0, 100) &&
         (!video.simulation_distance || within(*video.simulation_distance, 5, 32));
}

}  // namespace

boost::asio::awaitable<Result<void>> video_save_settings(
    state::AppState& state, std::string id, game::launch::instance_content::Video video,
    std::optional<std::string> preset) {
  base::AsyncMutex::Guard files = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_CO_TRY_ASSIGN(content::folders::Capabilities found,
                   content::folders::capabilities(state, instance));
  if (!in_range(video)) co_return fail(std::string(kVideoOutOfRange));

  game::launch::instance_content::Changes changes;
  changes.emplace_back("fov", game::launch::instance_content::shortest_decimal(
                                  (static_cast<double>(video.fov) - 70) / 40));
  changes.emplace_back("renderDistance", std::to_string(video.render_distance));
  // Brightness is a percentage here and a fraction in the file: 70 is written as 0.7.
  changes.emplace_back("gamma", game::launch::instance_content::shortest_decimal(
                                    static_cast<double>(video.brightness) / 100));
  // The key is written where the game version supports it, with 8 when the player gave no value.
  if (found.simulation)
    changes.emplace_back("simulationDistance",
                         std::to_string(video.simulation_distance.value_or(8)));

  if (!preset)
    co_return game::launch::instance_content::save(state, instance, "options.txt", changes, ':');

  const std::uint32_t refresh = game::launch::refresh_rate();
  KS_CO_TRY_ASSIGN(game::launch::instance_content::Changes added,
                   preset_changes(*preset, found.version, refresh));
  // With "defaults", a key present in both lists keeps the default and loses the player's value.
  // The other presets share no key with the player's values, so they need no such step.
  if (*preset == "defaults")
    std::erase_if(changes, [&](const auto& change) {
      return std::any_of(added.begin(), added.end(),
                         [&](const auto& other) { return other.first == change.first; });
    });
  changes.insert(changes.end(), added.begin(), added.end());
  KS_CO_TRY(game::launch::instance_content::save(state, instance, "options.txt", changes, ':'));
  // A failed save returns on the line above, so the refresh rate is recorded only for a limit that
  // was written.
  game::launch::instance_content::record_default_fps(state.data_dir(), instance.id, true, refresh);
  co_return Result<void>{};
}

}  // namespace content::choices
