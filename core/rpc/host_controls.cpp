#include "core/rpc/host_controls.h"

#include "core/base/json.h"
#include "core/legacy/app_context.h"
#include "core/multiplayer/sessions.h"
#include "core/rpc/command_table.h"
#include "core/rpc/context.h"
#include "core/services/host_update.h"
#include "core/services/update_runtime.h"
#include "core/state/app_state.h"
#include "core/state/host_focus.h"

namespace rpc {
namespace {

using Task = boost::asio::awaitable<CommandOutcome>;

Task capabilities(const Context&, const json::value&) {
  co_return json::value{
      {"backend", kBackendIdentifier}, {"version", legacy::kVersion}, {"windowless", true}};
}

// Only an explicit JSON false means "not focused"; anything else, a missing
// member or the text "false" included, counts as focused.
Task set_focus(const Context&, const json::value& arguments) {
  state::HOST_FOCUSED.store(json::bool_member(arguments, "focused") != false);
  co_return nullptr;
}

// Each table is locked only for its count and let go before the next.
template <class Table>
Result<bool> table_empty(Table& table, std::string_view broken) {
  auto locked = table.lock();
  if (!locked) return fail(std::string(broken));
  return (*locked)->empty();
}

Task can_release(const Context& context, const json::value&) {
  // This request is one of those in flight.
  KS_CO_TRY_ASSIGN(bool idle, may_release(context, 1));
  co_return json::value{{"idle", idle}};
}

Task prepare_exit(const Context& context, const json::value&) {
  if (services::HANDOFF.load() || services::is_installing(*context.update_runtime))
    co_return fail(std::string(kUpdateInProgress));
  services::EXIT_REQUESTED.exchange(true);
  services::try_begin_exit(*context.update_runtime);
  co_return nullptr;
}

constexpr CommandRow kRows[] = {
    {"__capabilities", capabilities},
    {"__set_focus", set_focus},
    {"__can_release", can_release},
    {"__prepare_exit", prepare_exit},
};

}  // namespace

Result<bool> may_release(const Context& context, std::int64_t asking_requests) {
  state::AppState& state = *context.state;
  KS_TRY_ASSIGN(bool no_jobs, table_empty(state.cancel_flags, kJobsLockUnavailable));
  if (!no_jobs) return false;
  KS_TRY_ASSIGN(bool no_games, table_empty(state.running_games, kGameLockUnavailable));
  if (!no_games) return false;
  KS_TRY_ASSIGN(bool no_plans, table_empty(state.plans, kPlansLockUnavailable));
  if (!no_plans) return false;
  if (multiplayer::has_active(*context.multiplayer)) return false;
  if (services::has_transfer(*context.update_runtime)) return false;
  // Any other request still running (a save, an import) could be cut short
  // by a release, so it keeps the core busy too.
  if (context.requests_in_flight.load() > asking_requests) return false;
  return true;
}

std::span<const CommandRow> host_control_commands() {
  return kRows;
}

}  // namespace rpc
