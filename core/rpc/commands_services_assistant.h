#pragma once
// Multiplayer, backup, update and assistant commands.

#include <span>

#include "core/rpc/command_table.h"

namespace rpc {

std::span<const CommandRow> service_and_assistant_commands();

}  // namespace rpc
