#pragma once
// What the export page needs to know about a save before a box is chosen:
// its spawn, its height range, the dimensions it has and the export limits.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kExportInfoInterrupted = "读取存档信息中断";

// The first data version with the world from -64 to 319.
inline constexpr std::int32_t kTallWorldsDataVersion = 2825;

boost::asio::awaitable<Result<json::value>> world_export_info(state::AppState& state,
                                                              std::string id, std::string name);

// The facts of the save folder, blocking.
Result<json::value> export_info_of(const std::filesystem::path& save);

}  // namespace worlds
