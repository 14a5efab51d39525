#pragma once
// An instance's video presets: three sized to this machine, and the
// options.txt changes each one makes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/game/launch/instance_settings_files.h"
#include "core/process/hardware_probes.h"

namespace content::choices {

inline constexpr std::string_view kUnknownPreset = "未知的视频预设";
inline constexpr std::string_view kPresetBasis =
    "根据实际内存、内存压力和 CPU "
    "线程数估算，未进行游戏帧率测试；光影包和高分辨率资源包可能需要进一步降低视距。";

// x of a version 1.x or 1.x.y; nothing for snapshots and other forms.
std::optional<std::uint32_t> minor(std::string_view version);

// 0, 1 or 2: how much the machine can give the game.
int machine_tier(const process::Memory& memory, std::uint32_t cores);

// {memory, cores, basis, presets} for this machine.
json::value presets_for(const process::Memory& memory, std::uint32_t cores);

// The logical processors this process may run on; 2 when unknown.
std::uint32_t logical_cores();

boost::asio::awaitable<Result<json::value>> video_presets();

// Whether `version` stores smooth lighting ("ao") as true/false rather than
// the older 0/1/2 levels.
bool boolean_smooth_lighting(std::string_view version);

// The options.txt changes a preset adds, after the player's values.
Result<game::launch::instance_content::Changes> preset_changes(std::string_view preset,
                                                               std::string_view version,
                                                               std::uint32_t refresh_rate);

}  // namespace content::choices
