#pragma once
// Account, skin and appearance commands.

#include <span>

#include "core/rpc/command_table.h"

namespace rpc {

std::span<const CommandRow> account_and_appearance_commands();

}  // namespace rpc
