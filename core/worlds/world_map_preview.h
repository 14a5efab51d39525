#pragma once
// The top-down map the export page picks its box on: 128 × 128 pixels
// around a centre, each coloured after the highest block of its column that
// is not air, over a checkerboard where no block was found. Reads the region
// files as they are, without any lock, and at most two at a time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/async_semaphore.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kBadPreviewRange = "地图预览范围无效。";
inline constexpr std::string_view kPreviewInterrupted = "存档地图预览中断";

inline constexpr std::uint32_t kPreviewSide = 128;
inline constexpr std::int32_t kMaxPreviewCentre = 29'999'000;
inline constexpr std::size_t kPreviewSlots = 2;

// The process's render slots.
base::AsyncSemaphore& preview_slots();

boost::asio::awaitable<Result<json::value>> world_export_preview(
    state::AppState& state, std::string id, std::string name, std::string dimension_id,
    std::int32_t center_x, std::int32_t center_z, std::uint32_t span);

// The render of a checked region of the dimension's folder, blocking.
Result<json::value> render_map(const std::filesystem::path& dimension_folder, std::int32_t center_x,
                               std::int32_t center_z, std::uint32_t span);

}  // namespace worlds
