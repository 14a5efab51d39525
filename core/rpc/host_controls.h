#pragma once
// The four commands only the desktop host sends: what the core is, whether
// its window has focus, whether the core is idle, and that an orderly exit
// comes next.

#include <string_view>

namespace rpc {

// Names this core as the desktop host's compatibility backend; no client reads it.
inline constexpr std::string_view kBackendIdentifier = "kestrove-quon-core";

inline constexpr std::string_view kJobsLockUnavailable = "Jobs lock unavailable";
inline constexpr std::string_view kGameLockUnavailable = "Game lock unavailable";
inline constexpr std::string_view kPlansLockUnavailable = "Plans lock unavailable";
inline constexpr std::string_view kUpdateInProgress = "正在完成更新，请稍候。";

}  // namespace rpc
