#include "core/content/choices/video_save.h"

#include <algorithm>

#include "core/base/async_mutex.h"
#include "core/content/choices/video_presets.h"
#include "core/content/folders/instance_content.h"
#include "core/game/launch/video_defaults.h"
#include "core/game/launch/video_ownership.h"
#include "core/state/app_state.h"

namespace instance_content {
namespace {

bool in_range(const Video& video) {
  const auto within = [](std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
  };
  return within(video.fov, 30, 110) && within(video.render_distance, 2, 32) &&
         within(video.brightness, 0, 100) &&
         (!video.simulation_distance || within(*video.simulation_distance, 5, 32));
}

}  // namespace

boost::asio::awaitable<Result<void>> video_save_settings(AppState& state, std::string id,
                                                         Video video,
                                                         std::optional<std::string> preset) {
  AsyncMutex::Guard files = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(model::Instance instance, state.instance(id));
  KS_CO_TRY_ASSIGN(Capabilities found, capabilities(state, instance));
  if (!in_range(video)) co_return fail(std::string(kVideoOutOfRange));

  Changes changes;
  changes.emplace_back("fov", shortest_decimal((static_cast<double>(video.fov) - 70) / 40));
  changes.emplace_back("renderDistance", std::to_string(video.render_distance));
  changes.emplace_back("gamma", shortest_decimal(static_cast<double>(video.brightness) / 100));
  if (found.simulation)
    changes.emplace_back("simulationDistance",
                         std::to_string(video.simulation_distance.value_or(8)));

  if (!preset) co_return save(state, instance, "options.txt", changes, ':');

  const std::uint32_t refresh = video_defaults::refresh_rate();
  KS_CO_TRY_ASSIGN(Changes added, preset_changes(*preset, found.version, refresh));
  if (*preset == "defaults")
    std::erase_if(changes, [&](const auto& change) {
      return std::any_of(added.begin(), added.end(),
                         [&](const auto& other) { return other.first == change.first; });
    });
  changes.insert(changes.end(), added.begin(), added.end());
  KS_CO_TRY(save(state, instance, "options.txt", changes, ':'));
  record_default_fps(state.data_dir(), instance.id, true, refresh);
  co_return Result<void>{};
}

}  // namespace instance_content
