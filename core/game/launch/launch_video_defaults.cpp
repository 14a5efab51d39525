/*
 * Merges the proposed video settings into an instance's options.txt just before a start. It reads
 * the file and the recorded frame rate, decides for each proposed key whether the player has
 * already chosen, saves what remains in one go and then brings the record in line. The record is
 * what tells the launcher's own maxFps from the player's on the next start.
 */
#include "core/game/launch/launch_video_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/decimal.h"
#include "core/base/file_read.h"
#include "core/game/launch/instance_settings_files.h"
#include "core/game/launch/video_defaults.h"
#include "core/game/launch/video_ownership.h"
#include "core/state/app_state.h"

namespace game::launch {
namespace {

// The frame rate the launcher recorded, when its record can be trusted.
std::optional<std::uint32_t> recorded_fps(state::AppState& state, std::string_view instance_id) {
  // A missing or unreadable record and one with a null rate all give nothing, so an existing
  // maxFps then counts as the player's.
  auto path = game::launch::instance_content::ownership_path(state.data_dir(), instance_id);
  if (!path) return std::nullopt;
  auto bytes = base::read_file_up_to(*path, game::launch::instance_content::kMaxOwnershipFileBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto record = game::launch::instance_content::read_ownership(**bytes);
  return record ? record->fps : std::nullopt;
}

bool is_graphics_key(std::string_view key) {
  return key == "fancyGraphics" || key == "graphicsMode" || key == "graphicsPreset";
}

}  // namespace

Result<void> apply_video_defaults(state::AppState& state, const state::Instance& instance,
                                  std::string_view core_jar_id, std::uint32_t refresh_rate) {
  // Comes before any read or write: a running game makes the step fail with options.txt untouched.
  KS_TRY(game::launch::instance_content::writable(state, instance.id));
  KS_TRY_ASSIGN(std::string options,
                game::launch::instance_content::text(instance.game_dir, "options.txt"));
  const std::optional<std::uint32_t> recorded = recorded_fps(state, instance.id);

  const auto current_fps = game::launch::instance_content::value(options, "maxFps");
  const auto current_number =
      current_fps ? base::parse_decimal<std::uint32_t>(*current_fps) : std::nullopt;
  // The launcher owns the limit when no maxFps is set or when it equals the recorded rate. With
  // 120 recorded, 120 is its own but 90 is the player's, as is a value that is not a number.
  const bool owned = !current_fps || (current_number && recorded && *current_number == *recorded);
  // The three keys count as one choice: any of them in the file holds back all three. This is
  // judged on the text as read, so proposals do not block each other.
  const bool graphics_chosen = std::ranges::any_of(
      std::array{"fancyGraphics", "graphicsMode", "graphicsPreset"}, [&](const char* key) {
        return game::launch::instance_content::value(options, key).has_value();
      });

  game::launch::instance_content::Changes kept;
  for (auto& [key, value] : game::launch::changes(core_jar_id, refresh_rate)) {
    bool keep;
    if (key == "maxFps")
      keep = owned && current_number != refresh_rate;
    else if (is_graphics_key(key))
      keep = !graphics_chosen;
    else
      keep = !game::launch::instance_content::value(options, key).has_value();
    if (keep) kept.emplace_back(std::move(key), std::move(value));
  }
  if (!kept.empty())
    KS_TRY(game::launch::instance_content::save(state, instance, "options.txt", kept, ':'));

  // Compares the record with what it should now hold: the new rate when owned, nothing otherwise.
  // Clearing it matters: if 120 stayed recorded after the player chose 90, a later choice of 120
  // by the player would pass for the launcher's. Runs after the save, so a failed save leaves the
  // record alone.
  const bool record_up_to_date = owned ? recorded == refresh_rate : !recorded.has_value();
  if (!record_up_to_date)
    game::launch::instance_content::record_default_fps(state.data_dir(), instance.id, owned,
                                                       refresh_rate);
  return {};
}

}  // namespace game::launch
