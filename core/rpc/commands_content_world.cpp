// Content and world commands: an instance's content folders, the mod
// catalogue, dropped files and modpacks, other launchers' instances, and
// world import and export. Each row reads its arguments and calls its one
// operation in the content or worlds library.

#include "core/rpc/command_binding.h"
#include "core/rpc/command_table.h"
#include "core/worlds/world_jobs.h"

namespace rpc {

template <>
struct ArgumentType<world_export::Request> {
  static std::optional<world_export::Request> read(const json::value& value) {
    return world_export::request_from_value(value);
  }
};

template <>
struct ArgumentType<world_import::Request> {
  static std::optional<world_import::Request> read(const json::value& value) {
    return world_import::request_from_value(value);
  }
};

namespace {

constexpr CommandRow kRows[] = {
    // World import and export.
    {"world_export_start", call<world_export::world_export_start, Receives<State, Handle>,
                                Arg<world_export::Request, "request">>},
    {"world_import_inspect",
     call<world_import::world_import_inspect, Receives<>, Arg<std::string, "source">>},
    {"world_import_start", call<world_import::world_import_start, Receives<State, Handle>,
                                Arg<world_import::Request, "request">>},
};

}  // namespace

std::span<const CommandRow> content_and_world_commands() {
  return kRows;
}

}  // namespace rpc
