// Multiplayer, backup, update and assistant commands. Each row reads its
// arguments and calls its one operation in its subsystem's library.

#include "core/rpc/commands_services_assistant.h"

#include "core/assistant/automation/java_install.h"
#include "core/assistant/automation/privacy_access.h"
#include "core/assistant/automation/read_logs.h"
#include "core/assistant/automation/theme_export.h"
#include "core/assistant/automation/workspace_tree.h"
#include "core/assistant/failures/analysis/crash_analysis.h"
#include "core/assistant/failures/game_errors.h"
#include "core/assistant/plans/plan_execution.h"
#include "core/assistant/plans/plan_validation.h"
#include "core/assistant/plans/request_loop.h"
#include "core/assistant/provider/provider_check.h"
#include "core/legacy/app_context.h"
#include "core/multiplayer/hosting_advice.h"
#include "core/multiplayer/hosting_start.h"
#include "core/multiplayer/multiplayer_join.h"
#include "core/multiplayer/network_check.h"
#include "core/multiplayer/p2p_probe.h"
#include "core/multiplayer/sessions.h"
#include "core/multiplayer/terracotta_component.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/record_arguments.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/device.h"
#include "core/services/backup/jobs.h"
#include "core/services/backup/selection.h"
#include "core/services/update_check.h"
#include "core/services/update_install.h"
#include "core/services/update_runtime.h"

namespace rpc {

// The hosting start request: strict, as the request file's reader is.

namespace {

// The access probe never fails; the row still answers through a result.
Result<json::value> permission_status() {
  // The qualified name matters: a plain permission_status() would find this wrapper and call
  // itself without end. The return statement turns the probe's answer into a successful Result.
  return assistant::automation::permission_status();
}

// The update commands, for the version that is running.
boost::asio::awaitable<Result<services::update::UpdateStatus>> check_software_update(
    state::AppState& state, std::shared_ptr<state::App> app) {
  // This wrapper is not a coroutine: it has no co_await and only returns the awaitable made by the
  // service. Its own parameters are therefore gone once it returns, possibly before the check has
  // run. Moving app passes the shared ownership on instead of leaving it in a parameter about to
  // be destroyed. state is only a reference, so the AppState must outlive the awaited work.
  return services::check_software_update(state, std::move(app), std::string(legacy::kVersion));
}

// Unlike the check and the install, this returns a plain Result, so the answer is complete when
// the call returns and there is nothing to await. Its row is marked PageKind::sync.
Result<services::update::PreparedUpdateStatus> software_update_state(
    state::AppState& state, std::shared_ptr<state::App> app) {
  // Dereferencing requires a non-null app. The service gets the object rather than a share of its
  // ownership, which is enough here because the app parameter keeps it alive until this call has
  // returned.
  return services::software_update_state(state, *app, legacy::kVersion);
}

// Of the three update wrappers, only this one also takes the multiplayer sessions, because the
// install is given a way to ask whether any are active. Its row must therefore list State, Handle
// and Sessions, in the order of these parameters.
boost::asio::awaitable<Result<void>> install_software_update(state::AppState& state,
                                                             std::shared_ptr<state::App> app,
                                                             multiplayer::Multiplayer& sessions) {
  // The lambda lets the service ask about active sessions when it needs the answer; calling
  // has_active here would fix the answer before the install had begun. The capture refers to the
  // Multiplayer object itself, not to a local copy, so it remains usable after this wrapper
  // returns, provided that object outlives the awaitable and any copy of the callback.
  return services::install_software_update(
      state, std::move(app), std::string(legacy::kVersion),
      [&sessions] { return multiplayer::has_active(sessions); });
}

// Receives and then Arg follow the target's parameter order: export_theme takes AppState& and two
// strings, matched by State, "path" and "content". Swapping those two strings would still compile
// but exchange their values. The static_casts on tree and export_theme select one exact signature,
// since an overloaded name alone does not identify a single function. Unqualified names such as
// check_software_update mean the wrappers above, which add the running version. The wrappers
// returning a plain Result are marked PageKind::sync; the awaitable ones use heap or the default.
// cancel_software_update receives Updates instead of State.
constexpr CommandRow kRows[] = {
    {"multiplayer_network", call<multiplayer::multiplayer_network, Receives<State>,
                                 Arg<std::optional<bool>, "skip_relay">>},
    {"multiplayer_join",
     declared_order(call<multiplayer::multiplayer_join, Receives<Handle, Sessions>,
                         Arg<std::string, "id">, Arg<std::string, "code">>),
     PageKind::heap},
    {"multiplayer_recommend",
     call<multiplayer::multiplayer_recommend, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "mode">, Arg<std::optional<std::uint64_t>, "latency_ms">>},
    {"p2p_network", declared_order(call<multiplayer::p2p::p2p_network>), PageKind::sync_step},
    {"multiplayer_start", call<multiplayer::multiplayer_start, Receives<State, Handle, Sessions>,
                               Arg<multiplayer::StartRequest, "request">>},
    {"multiplayer_sessions", call<multiplayer::multiplayer_sessions, Receives<Sessions>>,
     PageKind::sync},
    {"multiplayer_stop",
     call<multiplayer::multiplayer_stop, Receives<Sessions>, Arg<std::string, "id">>},
    {"multiplayer_cancel_join",
     call<multiplayer::multiplayer_cancel_join, Receives<Sessions>, Arg<std::string, "id">>,
     PageKind::sync},
    {"terracotta_status", call<multiplayer::terracotta::terracotta_status, Receives<State>>,
     PageKind::sync},
    {"backup_device", call<services::backup::backup_device>, PageKind::sync},
    {"backup_enroll", call<services::backup::backup_enroll, Receives<State>,
                           Arg<std::string, "url">, Arg<std::optional<std::string>, "code">>},
    {"backup_worlds", call<services::backup::backup_worlds, Receives<State>>, PageKind::sync},
    {"backup_index", call<services::backup::backup_index, Receives<State>>},
    {"backup_start", call<services::backup::backup_start, Receives<State, Handle>,
                          Arg<std::string, "instance">, Arg<std::string, "world">>},
    {"backup_restore", call<services::backup::backup_restore, Receives<State, Handle>,
                            Arg<std::string, "instance">, Arg<std::string, "id">>},
    {"backup_delete",
     call<services::backup::backup_delete, Receives<State>, Arg<std::string, "id">>},
    {"read_logs", call<assistant::automation::read_logs, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"automation_tree",
     call<static_cast<Result<json::value> (*)(state::AppState&)>(assistant::automation::tree),
          Receives<State>>,
     PageKind::sync},
    {"export_theme",
     call<static_cast<Result<void> (*)(state::AppState&, std::string, std::string)>(
              assistant::automation::export_theme),
          Receives<State>, Arg<std::string, "path">, Arg<std::string, "content">>,
     PageKind::sync},
    {"install_java", call<assistant::automation::install_java, Receives<State>>},
    {"permission_status", call<permission_status>, PageKind::sync},
    {"open_privacy_settings", call<assistant::automation::open_privacy_settings>, PageKind::sync},
    {"check_software_update", call<check_software_update, Receives<State, Handle>>},
    {"software_update_state", call<software_update_state, Receives<State, Handle>>, PageKind::sync},
    {"install_software_update", call<install_software_update, Receives<State, Handle, Sessions>>,
     PageKind::heap},
    {"cancel_software_update", call<services::cancel_software_update, Receives<Updates>>,
     PageKind::sync},
    {"provider_test", call<assistant::provider::provider_test, Receives<State>>},
    {"open_product_website", call<assistant::provider::open_product_website>, PageKind::sync},
    {"game_error_pending", call<assistant::failures::game_error_pending, Receives<State>>,
     PageKind::sync},
    {"game_error_ack",
     call<assistant::failures::game_error_ack, Receives<State>, Arg<std::string, "token">>,
     PageKind::sync},
    {"game_error_ai", call<assistant::failures::analysis::game_error_ai, Receives<State>,
                           Arg<std::string, "token">, Arg<std::string, "request_id">>},
    {"ask_assistant", call<assistant::plans::ask_assistant, Receives<State>,
                           Arg<std::string, "prompt">, Arg<std::string, "request_id">,
                           Arg<std::optional<std::vector<state::ChatTurn>>, "history">>},
    {"select_plan_instance",
     call<assistant::plans::select_plan_instance, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "instance_id">>,
     PageKind::sync},
    {"execute_plan", call<assistant::plans::execute_plan, Receives<State, Handle>,
                          Arg<std::string, "id">, Arg<std::optional<bool>, "automatic">>},
    {"discard_plan", call<assistant::plans::discard_plan, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
};

}  // namespace

// Defined outside the unnamed namespace so that other source files can link to it, while the table
// and the wrappers stay private to this one.
std::span<const CommandRow> service_and_assistant_commands() {
  // The span's length comes from the array, 35 rows at present, and its pointer stays valid
  // because the table is never destroyed before the program ends.
  return kRows;
}

}  // namespace rpc
