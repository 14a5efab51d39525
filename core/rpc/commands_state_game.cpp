// State, game and instance commands.

#include <nlohmann/json.hpp>

#include "core/game/java_discovery.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/command_table.h"

namespace rpc {
namespace {

// Binds the Java discovery command to its library function in a one-row table, where "refresh" may
// be absent, and returns that table as a span.
const CommandRow kRows[] = {
    {"list_java_installations", call<java_discovery::list_java_installations, Receives<State>,
                                     Arg<std::optional<bool>, "refresh">>},
};

}  // namespace

std::span<const CommandRow> state_and_game_commands() {
  return kRows;
}

}  // namespace rpc
