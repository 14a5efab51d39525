#pragma once
// Changing an instance's name, memory and companion-mod switch.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kUpdateInstanceMissing = "找不到实例";
inline constexpr std::string_view kCompanionInstallUnfinished =
    "已开启自动安装，但本次安装未完成：";

// Stores the trimmed name, the memory and the switch (absent: unchanged).
// When the switch goes from off to on the companion mod is installed; the
// answer is its summary, or why it did not finish (the update still counts).
// Otherwise the answer is empty.
boost::asio::awaitable<Result<std::string>> update_core(state::AppState& state, std::string id,
                                                        std::string name, std::uint32_t memory_mb,
                                                        std::optional<bool> auto_vantlock_game);

boost::asio::awaitable<Result<std::string>> update_instance(state::AppState& state, std::string id,
                                                            std::string name,
                                                            std::uint32_t memory_mb,
                                                            std::optional<bool> auto_vantlock_game);

}  // namespace instances
