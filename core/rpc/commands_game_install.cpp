// Installing instances and the small instance commands around it: the
// offline launch script and showing an instance's folder.

#include "core/game/offline_script.h"
#include "core/game/open_folder.h"
#include "core/rpc/command_binding.h"

namespace rpc {
namespace {

const CommandRow kRows[] = {
    {"open_instance", call<minecraft::open_instance, Receives<State>, Arg<std::string, "id">>},
    {"offline_launcher", call<minecraft::offline_launcher, Receives<State>, Arg<std::string, "id">>},
};

}  // namespace

std::span<const CommandRow> game_install_commands() { return kRows; }

}  // namespace rpc
