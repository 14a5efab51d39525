#pragma once
// Saving an instance's video settings: the player's values, optionally with
// a preset, into options.txt. Saving a preset makes the frame-rate limit the
// launcher's own, recorded in the instance's video-defaults file, so a later
// launch may refresh it.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/game/launch/instance_settings_files.h"

namespace state {
class AppState;
}

namespace content::choices {

inline constexpr std::string_view kVideoOutOfRange = "视频设置超出可用范围。";

// Writes the player's values, and a preset's settings when one is named,
// into options.txt; holds the file-task lock throughout.
boost::asio::awaitable<Result<void>> video_save_settings(
    state::AppState& state, std::string id, game::launch::instance_content::Video video,
    std::optional<std::string> preset);

}  // namespace content::choices
