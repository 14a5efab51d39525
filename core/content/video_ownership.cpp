/*
 * Keeps one small JSON record per instance with a default frame rate: the number when it is owned,
 * null when it is not. Saving is best effort and drops failures, while reading reports a malformed
 * record as an error.
 */
#include "core/content/video_ownership.h"

#include <nlohmann/json.hpp>

#include "core/state/paths.h"
#include "core/state/strict_json.h"

namespace fs = std::filesystem;

namespace instance_content {
namespace {
constexpr std::string_view kOwnershipMalformed = "画质默认记录格式错误";
}

Result<fs::path> ownership_path(const fs::path& data_dir, std::string_view instance_id) {
  return model::safe_relative(data_dir, "video-defaults/" + std::string(instance_id) + ".json");
}

Result<DefaultVideoOwnership> read_ownership(std::string_view bytes) {
  auto value = json_strict::parse(bytes);
  if (!value || !value->is_object()) return fail(std::string(kOwnershipMalformed));
  auto fps = value->find("fps");
  // A missing field and null mean the same, not owned, and are no error.
  if (fps == value->end() || fps->is_null()) return DefaultVideoOwnership{};
  // Tested before the cast, which would turn 4,294,967,296 into 0; negative and fractional numbers
  // fail too.
  if (!fps->is_number_unsigned() || fps->get<std::uint64_t>() > UINT32_MAX)
    return fail(std::string(kOwnershipMalformed));
  return DefaultVideoOwnership{static_cast<std::uint32_t>(fps->get<std::uint64_t>())};
}

void record_default_fps(const fs::path& data_dir, std::string_view instance_id, bool owned,
                        std::uint32_t refresh_rate) {
  auto path = ownership_path(data_dir, instance_id);
  if (!path) return;
  nlohmann::json record = {{"fps", owned ? nlohmann::json(refresh_rate) : nlohmann::json(nullptr)}};
  (void)model::atomic_write(*path, record.dump());
}

}  // namespace instance_content
