#pragma once
// Content and world commands: an instance's content folders, the mod
// catalogue, dropped files and modpacks, other launchers' instances, and
// world import and export.

#include <span>

#include "core/rpc/command_table.h"

namespace rpc {

std::span<const CommandRow> content_and_world_commands();

}  // namespace rpc
