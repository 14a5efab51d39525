// State, game and instance commands: the state snapshot, the settings and
// the instance list, the game version list, installing, launching and
// stopping games, updating, archiving, restoring, deleting and importing
// instances, the offline launch script and the instance's folder, cancelling
// tasks, launch options and Java agents, Java discovery, the server list
// ping and the companion-mod bridge.

#include "core/rpc/commands_game_instance.h"

#include "core/game/install/install_pipeline.h"
#include "core/game/install/offline_script.h"
#include "core/game/install/open_folder.h"
#include "core/game/java/java_discovery.h"
#include "core/game/launch/game_stop.h"
#include "core/game/launch/java_agents.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/game/launch/server_ping.h"
#include "core/instances/archives.h"
#include "core/instances/game_bridge_commands.h"
#include "core/instances/instance_delete.h"
#include "core/instances/instance_import.h"
#include "core/instances/instance_update.h"
#include "core/net/version_list.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/record_arguments.h"
#include "core/rpc/state_commands.h"
#include "core/state/records.h"
#include "core/state/version_commands.h"

namespace rpc {

namespace {

// Connects the state, instance, launch and Java command names to the functions that carry them
// out, and exposes the result as a read-only table. The bindings supply application objects
// through Receives and request values through Arg, then control passes to the named function. Most
// rows work on the shared State, while scan_import and minecraft_server_status receive nothing and
// depend on their one argument alone. Installing and launching also receive Handle.
constexpr CommandRow kRows[] = {
    {"snapshot", call<rpc::snapshot, Receives<State>>},
    {"save_settings", call<rpc::save_settings, Receives<State>, Arg<state::Settings, "settings">,
                           Arg<std::optional<std::string>, "key">>},
    {"instance_list", call<rpc::instance_list, Receives<State>>, PageKind::sync},
    {"update_instance",
     call<instances::update_instance, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "name">, Arg<std::uint32_t, "memory_mb">,
          Arg<std::optional<bool>, "auto_vantlock_game">>,
     PageKind::heap},
    {"delete_instance", call<instances::delete_instance, Receives<State>, Arg<std::string, "id">,
                             Arg<std::string, "confirmation_path">>},
    {"archive_instance", call<instances::archive_instance, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"restore_instance", call<instances::restore_instance, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"import_instance",
     call<instances::import_instance, Receives<State>, Arg<std::string, "path">,
          Arg<std::string, "version">, Arg<std::string, "name">>,
     PageKind::sync},
    {"scan_import", call<instances::scan_import, Receives<>, Arg<std::string, "path">>,
     PageKind::sync},
    {"game_bridge_health",
     call<instances::game_bridge_health, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_status",
     call<instances::game_bridge_status, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_state",
     call<instances::game_bridge_state, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_events",
     call<instances::game_bridge_events, Receives<State>, Arg<std::string, "id">,
          Arg<std::optional<std::uint64_t>, "since">>},
    {"game_bridge_open_lan",
     call<instances::game_bridge_open_lan, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_close_lan",
     call<instances::game_bridge_close_lan, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_add_server",
     call<instances::game_bridge_add_server, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "ip">, Arg<std::optional<std::string>, "name">>},
    {"versions", call<state::versions, Receives<State>>},
    {"versions_cached", call<state::versions_cached, Receives<State>>, PageKind::sync},
    {"install_instance",
     call<game::install::install_instance, Receives<State, Handle>, Arg<std::string, "name">,
          Arg<std::string, "version">, Arg<std::string, "loader">>},
    {"launch_instance",
     call<game::launch::launch_instance, Receives<State, Handle>, Arg<std::string, "id">,
          Arg<std::optional<std::string>, "request_id">>,
     PageKind::heap},
    {"stop_instance", call<game::launch::stop_instance, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"cancel_job", call<game::launch::cancel_job, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"open_instance", call<game::install::open_instance, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"offline_launcher",
     call<game::install::offline_launcher, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"instance_launch_options",
     call<game::launch::instance_launch_options, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"save_launch_options", call<game::launch::save_launch_options, Receives<State>,
                                 Arg<std::string, "id">, Arg<game::launch::Options, "options">>},
    {"import_java_agent", call<game::launch::import_java_agent, Receives<State>,
                               Arg<std::string, "id">, Arg<std::string, "source">>},
    {"list_java_installations", call<game::java::java_discovery::list_java_installations,
                                     Receives<State>, Arg<std::optional<bool>, "refresh">>},
    {"minecraft_server_status",
     call<game::launch::minecraft_server_status, Receives<>, Arg<std::string, "address">>},
};

}  // namespace

// The header declares only this function, so the table can gain, lose or reorder rows without a
// change for code that includes it. The returned elements are const: a caller can walk or copy
// them but cannot rebind a command through the view.
std::span<const CommandRow> game_and_instance_commands() {
  // No row is copied here. The view covers all 29 rows and remains usable for the life of the
  // program, since the array is a namespace-scope constant.
  return kRows;
}

}  // namespace rpc
