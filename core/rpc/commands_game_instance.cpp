// Game and instance commands: the game version list, installing, launching
// and stopping games, the offline launch script and the instance's folder,
// cancelling tasks, launch options and Java agents, Java discovery, and the
// server list ping.

#include "core/game/install/install_pipeline.h"
#include "core/game/install/offline_script.h"
#include "core/game/install/open_folder.h"
#include "core/game/java/java_discovery.h"
#include "core/game/launch/game_stop.h"
#include "core/game/launch/java_agents.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/game/launch/server_ping.h"
#include "core/rpc/command_binding.h"
#include "core/state/version_list.h"

namespace rpc {

template <>
struct ArgumentType<launch_options::Options> {
  static std::optional<launch_options::Options> read(const json::value& value) {
    auto options = launch_options::options_from_value(value);
    if (!options) return std::nullopt;
    return std::move(*options);
  }
};

namespace {

constexpr CommandRow kRows[] = {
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
