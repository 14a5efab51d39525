// Launching, stopping and cancelling: the game commands whose work outlives
// the request or only signals it.

#include <nlohmann/json.hpp>

#include "core/game/game_stop.h"
#include "core/rpc/command_binding.h"

namespace rpc {
namespace {

const CommandRow kRows[] = {
    {"stop_instance", call<minecraft::stop_instance, Receives<State>, Arg<std::string, "id">>},
    {"cancel_job", call<minecraft::cancel_job, Receives<State>, Arg<std::string, "id">>},
};

}  // namespace

std::span<const CommandRow> launch_commands() {
  return kRows;
}

}  // namespace rpc
