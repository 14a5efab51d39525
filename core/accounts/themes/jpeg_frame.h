#pragma once
// The pixel size of a JPEG found by walking its marker segments up to the
// first baseline, extended or progressive frame header, without decoding.

#include <optional>
#include <string_view>

#include "core/accounts/themes/theme_rules.h"

namespace accounts::themes {

// Nothing when the framing is broken before a C0, C1 or C2 frame header.
std::optional<accounts::themes::PictureSize> frame_size(std::string_view jpeg);

}  // namespace accounts::themes
