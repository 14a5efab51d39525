// Content and world commands: an instance's content folders, the mod
// catalogue, dropped files and modpacks, other launchers' instances, and
// world import and export. Each row reads its arguments and calls its one
// operation in the content or worlds library.

#include "core/rpc/command_table.h"

namespace rpc {

std::span<const CommandRow> content_and_world_commands() {
  return {};
}

}  // namespace rpc
