#pragma once
// What a plan may hold before anyone sees or runs it, which plans may run
// unattended, and the two commands that change the plan table directly.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/state/assistant_records.h"

namespace state {
class AppState;
}

namespace assistant::plans {

inline constexpr std::size_t kMaxPlanActions = 8;
inline constexpr std::uint64_t kPlanLifetimeSeconds = 600;
inline constexpr std::string_view kPlanLockBroken = "计划锁定失败";

// Checks the actions in order against the live instance list and the file
// system; the first failure is the answer.
Result<void> validate_plan(state::AppState& state, const std::vector<state::Action>& actions);

// Read-only kinds only, nothing elevated and no outside read folder.
bool may_auto_execute(const std::vector<state::Action>& actions);

// Binds the plan's "selected" actions to `instance_id` (kept even when the
// plan then fails validation) and answers the plan.
Result<state::Plan> select_plan_instance(state::AppState& state, std::string id,
                                         std::string instance_id);

// Forgets the plan, if there is one.
Result<void> discard_plan(state::AppState& state, std::string id);

// Seconds since the Unix epoch, 0 before it.
std::uint64_t now_seconds();

}  // namespace assistant::plans
