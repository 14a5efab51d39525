#pragma once
// Which frame-rate limit in an instance's options.txt the launcher itself
// wrote: the video-defaults record of the instance.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/result.h"

namespace game::launch::instance_content {

inline constexpr std::uintmax_t kMaxOwnershipFileBytes = 256;

struct DefaultVideoOwnership {
  std::optional<std::uint32_t> fps;  // none: the player's own value is in place
};

// "video-defaults/<id>.json" under the data directory, confined to it.
Result<std::filesystem::path> ownership_path(const std::filesystem::path& data_dir,
                                             std::string_view instance_id);

// The record from its file's bytes; a missing member reads as null.
Result<DefaultVideoOwnership> read_ownership(std::string_view bytes);

// Writes {"fps":R} when owned, {"fps":null} otherwise; failures are ignored.
void record_default_fps(const std::filesystem::path& data_dir, std::string_view instance_id,
                        bool owned, std::uint32_t refresh_rate);

}  // namespace game::launch::instance_content
