#pragma once
// The command vocabulary as data: one row per command name, each naming the
// handler that reads its arguments and calls its one operation.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace rpc {

struct Context;

using CommandOutcome = Result<json::value>;
using CommandHandler = boost::asio::awaitable<CommandOutcome> (*)(const Context& context,
                                                                  const json::value& arguments);

struct CommandRow {
  std::string_view name;
  CommandHandler handler;
};

// The groups of the table, one per owner of the operations. The dispatcher
// matches the host controls first.
std::span<const CommandRow> host_control_commands();
std::span<const CommandRow> account_and_appearance_commands();
std::span<const CommandRow> game_and_instance_commands();
std::span<const CommandRow> content_and_world_commands();
std::span<const CommandRow> service_and_assistant_commands();

}  // namespace rpc
