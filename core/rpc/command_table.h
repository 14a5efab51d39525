#pragma once
// The command vocabulary as data: one row per command name, each naming the
// handler that reads its arguments and calls its one operation. The rows
// come in groups, one per owner of the operations, each declared beside the
// file that holds it (host_controls.h and the commands_*.h headers); the
// dispatcher matches the host controls first.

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

}  // namespace rpc
