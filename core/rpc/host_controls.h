#pragma once
// The four commands only the desktop host sends: what the core is, whether
// its window has focus, whether the core is idle, and that an orderly exit
// comes next.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"
#include "core/rpc/command_table.h"

namespace rpc {

// Names this core as the desktop host's compatibility backend; no client reads it.
inline constexpr std::string_view kBackendIdentifier = "kestrove-quon-core";

inline constexpr std::string_view kJobsLockUnavailable = "Jobs lock unavailable";
inline constexpr std::string_view kGameLockUnavailable = "Game lock unavailable";
inline constexpr std::string_view kPlansLockUnavailable = "Plans lock unavailable";
inline constexpr std::string_view kUpdateInProgress = "正在完成更新，请稍候。";

struct Context;

// Whether the core may be let go: no task, game, plan, multiplayer session
// or update transfer, and no request beyond the `asking_requests` of the
// one asking. A broken table lock gives its sentence.
Result<bool> may_release(const Context& context, std::int64_t asking_requests);

// The group of the command table that holds these four.
std::span<const CommandRow> host_control_commands();

}  // namespace rpc
