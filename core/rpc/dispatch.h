#pragma once
// Turns one request into one call of one operation: the name selects the
// command, exactly and case-sensitively; the outcome is a JSON value or one
// sentence.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/rpc/command_table.h"

namespace rpc {

inline constexpr std::string_view kUnknownCommandPrefix = "Unknown command: ";

// `context` must outlive the returned task; `arguments` is null when the
// request carried none.
boost::asio::awaitable<CommandOutcome> dispatch(const Context& context, std::string command,
                                                json::value arguments);

// The handler of a known name, or null.
CommandHandler find_command(std::string_view name);

// The row of a known name, or null.
const CommandRow* find_row(std::string_view name);

// Every row, host controls first.
std::vector<const CommandRow*> all_rows();

}  // namespace rpc
