#pragma once
// Changing the game rules stored in a save's level.dat, for saves that allow
// cheats. All changes are made on a copy in memory, so a refused change
// leaves the file as it was.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kCheatsOff = "此世界未开启允许作弊，禁止修改 level.dat。";
inline constexpr std::string_view kTooManyChanges = "一次修改的规则过多";
inline constexpr std::string_view kNoRules = "存档没有可编辑的游戏规则";
inline constexpr std::string_view kBadRulesFormat = "游戏规则格式无效";
inline constexpr std::string_view kCheatsProtected = "禁止修改是否允许作弊";
inline constexpr std::string_view kUnknownRule = "只能修改此存档已有的规则";
inline constexpr std::string_view kNotABoolean = "布尔规则只能为 true 或 false";
inline constexpr std::string_view kNotAnInteger = "游戏规则数值应为整数";
inline constexpr std::string_view kRuleKindUnsupported = "此规则的类型不支持编辑";

inline constexpr std::size_t kMaxRuleChanges = 256;
inline constexpr int kLevelDatGzipLevel = 6;

// Waits for the file-task lock, then changes the rules under the save's
// session lock.
boost::asio::awaitable<Result<void>> save_world_rules(state::AppState& state, std::string id,
                                                      std::string name,
                                                      std::map<std::string, std::string> changes);

// The same without the file-task lock, blocking.
Result<void> save_world_rules_now(state::AppState& state, const std::string& id,
                                  const std::string& name,
                                  const std::map<std::string, std::string>& changes);

}  // namespace worlds
