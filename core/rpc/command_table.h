#pragma once
// The command vocabulary as data: one row per command name, each naming the
// handler that reads its arguments and calls its one operation. The rows
// come in groups, one per owner of the operations, each declared beside the
// file that holds it (host_controls.h and the commands_*.h headers); the
// dispatcher matches the host controls first.
//
// A row serves two doors: the line protocol of the headless core (`handler`)
// and the legacy window's page calls (`page`, with the way that door runs
// it). Both call the same operation; only the reading of the arguments and
// the wording of their errors differ.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace rpc {

struct Context;

using CommandOutcome = Result<json::value>;
using CommandHandler = boost::asio::awaitable<CommandOutcome> (*)(const Context& context,
                                                                  const json::value& arguments);

// How the page door runs a row.
enum class PageKind : std::uint8_t {
  async,      // a task on the runtime reads the payload, runs the operation and answers
  sync,       // on the thread that delivers the call (the main thread), one call at a time
  heap,       // as async; its task's frame is a heap block of its own, as every task's is
  sync_step,  // a short step on the delivering thread starts the task; the page sees async
};

// How the page door writes a row's value: keys sorted, as the line
// protocol writes them, or in the order the operation put them (a typed
// record's declared order).
enum class AnswerOrder : std::uint8_t { sorted, as_built };

// One page call as the page door hands it to a row's page handler. The
// handler answers exactly once, on any thread.
struct PageCall {
  std::shared_ptr<const Context> context;
  std::string command;
  json::value payload;
  boost::asio::any_io_executor runtime;  // where awaited operations run
  std::function<void(CommandOutcome)> answer;
};
using PageHandler = void (*)(PageCall call);

// The two handlers `call<>` (command_binding.h) makes of one row.
// It stands for the line-protocol handler wherever one is expected.
struct Binding {
  CommandHandler handler;
  PageHandler page;
  AnswerOrder order = AnswerOrder::sorted;
  constexpr operator CommandHandler() const { return handler; }
};

struct CommandRow {
  constexpr CommandRow(std::string_view command, CommandHandler line)
      : name(command), handler(line) {}
  // Without an order of its own, a row keeps the one its binding derives.
  constexpr CommandRow(std::string_view command, Binding both, PageKind how = PageKind::async,
                       AnswerOrder order = AnswerOrder::sorted)
      : name(command),
        handler(both.handler),
        page(both.page),
        kind(how),
        answer_order(order == AnswerOrder::sorted ? both.order : order) {}

  std::string_view name;
  CommandHandler handler;
  PageHandler page = nullptr;  // null: the page door does not serve this row
  PageKind kind = PageKind::async;
  AnswerOrder answer_order = AnswerOrder::sorted;
};

}  // namespace rpc
