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
#include "core/rpc/state_commands.h"
#include "core/state/records.h"
#include "core/state/version_commands.h"

namespace rpc {

template <>
struct ArgumentType<launch_options::Options> {
  static std::optional<launch_options::Options> read(const json::value& value) {
    auto options = launch_options::options_from_value(value);
    if (!options) return std::nullopt;
    return std::move(*options);
  }
};

template <>
struct ArgumentType<model::Settings> {
  static std::optional<model::Settings> read(const json::value& value) {
    auto settings = model::settings_from_value(value);
    if (!settings) return std::nullopt;
    return std::move(*settings);
  }
};

namespace {

constexpr CommandRow kRows[] = {
    {"snapshot", call<network::snapshot, Receives<State>>},
    {"save_settings",
     call<network::save_settings, Receives<State>, Arg<model::Settings, "settings">,
          Arg<std::optional<std::string>, "key">>},
    {"instance_list", call<network::instance_list, Receives<State>>},
    {"update_instance", call<minecraft::update_instance, Receives<State>, Arg<std::string, "id">,
                             Arg<std::string, "name">, Arg<std::uint32_t, "memory_mb">,
                             Arg<std::optional<bool>, "auto_vantlock_game">>},
    {"delete_instance", call<minecraft::delete_instance, Receives<State>, Arg<std::string, "id">,
                             Arg<std::string, "confirmation_path">>},
    {"archive_instance",
     call<minecraft::archive_instance, Receives<State>, Arg<std::string, "id">>},
    {"restore_instance",
     call<minecraft::restore_instance, Receives<State>, Arg<std::string, "id">>},
    {"import_instance", call<minecraft::import_instance, Receives<State>, Arg<std::string, "path">,
                             Arg<std::string, "version">, Arg<std::string, "name">>},
    {"scan_import", call<minecraft::scan_import, Receives<>, Arg<std::string, "path">>},
    {"game_bridge_health",
     call<game_bridge::game_bridge_health, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_status",
     call<game_bridge::game_bridge_status, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_state",
     call<game_bridge::game_bridge_state, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_events",
     call<game_bridge::game_bridge_events, Receives<State>, Arg<std::string, "id">,
          Arg<std::optional<std::uint64_t>, "since">>},
    {"game_bridge_open_lan",
     call<game_bridge::game_bridge_open_lan, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_close_lan",
     call<game_bridge::game_bridge_close_lan, Receives<State>, Arg<std::string, "id">>},
    {"game_bridge_add_server",
     call<game_bridge::game_bridge_add_server, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "ip">, Arg<std::optional<std::string>, "name">>},
    {"versions", call<network::versions, Receives<State>>},
    {"versions_cached", call<network::versions_cached, Receives<State>>},
    {"install_instance",
     call<minecraft::install_instance, Receives<State, Handle>, Arg<std::string, "name">,
          Arg<std::string, "version">, Arg<std::string, "loader">>},
    {"launch_instance",
     call<minecraft::launch_instance, Receives<State, Handle>, Arg<std::string, "id">,
          Arg<std::optional<std::string>, "request_id">>},
    {"stop_instance", call<minecraft::stop_instance, Receives<State>, Arg<std::string, "id">>},
    {"cancel_job", call<minecraft::cancel_job, Receives<State>, Arg<std::string, "id">>},
    {"open_instance", call<minecraft::open_instance, Receives<State>, Arg<std::string, "id">>},
    {"offline_launcher",
     call<minecraft::offline_launcher, Receives<State>, Arg<std::string, "id">>},
    {"instance_launch_options",
     call<launch_options::instance_launch_options, Receives<State>, Arg<std::string, "id">>},
    {"save_launch_options", call<launch_options::save_launch_options, Receives<State>,
                                 Arg<std::string, "id">, Arg<launch_options::Options, "options">>},
    {"import_java_agent", call<launch_options::import_java_agent, Receives<State>,
                               Arg<std::string, "id">, Arg<std::string, "source">>},
    {"list_java_installations", call<java_discovery::list_java_installations, Receives<State>,
                                     Arg<std::optional<bool>, "refresh">>},
    {"minecraft_server_status",
     call<mc_status::minecraft_server_status, Receives<>, Arg<std::string, "address">>},
};

}  // namespace

std::span<const CommandRow> game_and_instance_commands() {
  return kRows;
}

}  // namespace rpc
