#pragma once
// State, game and instance commands.

#include <span>

#include "core/rpc/command_table.h"

namespace rpc {

std::span<const CommandRow> game_and_instance_commands();

}  // namespace rpc
