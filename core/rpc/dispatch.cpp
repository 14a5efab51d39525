/*
 * Finds a command's row by name among five groups of rows and runs its handler. dispatch() asks
 * find_command(), which asks find_row(), while all_rows() walks the same groups without the table.
 */
#include "core/rpc/dispatch.h"

#include <unordered_map>

#include "core/rpc/commands_accounts_appearance.h"
#include "core/rpc/commands_content_world.h"
#include "core/rpc/commands_game_instance.h"
#include "core/rpc/commands_services_assistant.h"
#include "core/rpc/host_controls.h"

namespace rpc {
namespace {

using Table = std::unordered_map<std::string_view, const CommandRow*>;

// emplace() keeps the first row of a name and ignores later duplicates. Keys and values point into
// the rows, so these must stay in place for the process's life.
Table build_table() {
  Table table;
  // Host controls first: a later group can never take one of their names.
  for (auto group :
       {host_control_commands(), account_and_appearance_commands(), game_and_instance_commands(),
        content_and_world_commands(), service_and_assistant_commands()})
    for (const CommandRow& row : group) table.emplace(row.name, &row);
  return table;
}

}  // namespace

const CommandRow* find_row(std::string_view name) {
  // Built on the first lookup and only read afterwards, so lookups need no lock.
  static const Table table = build_table();
  auto found = table.find(name);
  return found == table.end() ? nullptr : found->second;
}

CommandHandler find_command(std::string_view name) {
  const CommandRow* row = find_row(name);
  return row ? row->handler : nullptr;
}

std::vector<const CommandRow*> all_rows() {
  std::vector<const CommandRow*> rows;
  for (auto group :
       {host_control_commands(), account_and_appearance_commands(), game_and_instance_commands(),
        content_and_world_commands(), service_and_assistant_commands()})
    for (const CommandRow& row : group) rows.push_back(&row);
  return rows;
}

boost::asio::awaitable<CommandOutcome> dispatch(const Context& context, std::string command,
                                                json::value arguments) {
  CommandHandler handler = find_command(command);
  if (!handler) co_return fail(std::string(kUnknownCommandPrefix) + command);
  // Awaited here, not handed on: `arguments` lives in this coroutine's frame and must outlast the
  // handler's task.
  co_return co_await handler(context, arguments);
}

}  // namespace rpc
