/*
 * Keeps a small JSON record per instance of the frame-rate limit the launcher wrote itself.
 * record_default_fps writes it at the place ownership_path names, and read_ownership turns such
 * bytes back into a value, with null standing for no limit of the launcher's own.
 */
#include "core/game/launch/video_ownership.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"

namespace fs = std::filesystem;

namespace game::launch::instance_content {
namespace {
constexpr std::string_view kOwnershipMalformed = "画质默认记录格式错误";
}

Result<fs::path> ownership_path(const fs::path& data_dir, std::string_view instance_id) {
  return base::safe_relative(data_dir, "video-defaults/" + std::string(instance_id) + ".json");
}

Result<DefaultVideoOwnership> read_ownership(std::string_view bytes) {
  auto value = base::parse(bytes);
  if (!value || !value->is_object()) return fail(std::string(kOwnershipMalformed));
  const json::value* fps = json::member(*value, "fps");
  if (!fps || fps->is_null()) return DefaultVideoOwnership{};
  auto rate = json::as_uint(*fps);
  // The parsed number may be wider than the field: 4294967296 would become 0 in the cast below, so
  // it counts as malformed.
  if (!rate || *rate > UINT32_MAX) return fail(std::string(kOwnershipMalformed));
  return DefaultVideoOwnership{static_cast<std::uint32_t>(*rate)};
}

void record_default_fps(const fs::path& data_dir, std::string_view instance_id, bool owned,
                        std::uint32_t refresh_rate) {
  auto path = ownership_path(data_dir, instance_id);
  if (!path) return;
  json::value fps = nullptr;
  if (owned) fps = refresh_rate;
  (void)base::atomic_write(*path, json::compact(json::object{{"fps", std::move(fps)}}));
}

}  // namespace game::launch::instance_content
