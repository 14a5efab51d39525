#pragma once
// The legacy window's door to the command table: every page command is
// matched by name, its row's page handler reads the payload and calls the
// row's own operation, and the outcome goes back as the bytes the page gets.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/legacy/shell/shell_interface.h"
#include "core/rpc/command_table.h"

namespace rpc {
struct Context;
}

namespace legacy::door {

// "Command {name} not found": what the page gets for a name this door does not take.
std::string command_not_found(std::string_view name);

// A row's outcome as the page receives it: the value as compact JSON (keys
// sorted unless the row keeps them as built), or the sentence as one JSON
// string. A value too deep to write is refused with the writer's reason
// instead; no part of it is sent.
std::expected<std::string, std::string> page_answer(
    const rpc::CommandOutcome& outcome, rpc::AnswerOrder order = rpc::AnswerOrder::sorted);

// Whether a call of `command` keeps the core busy while it runs, so that a
// close asks first. The frame's own refresh (the snapshot with its internet
// check, the instance list, the Touch Bar's buttons) does not: a page repeats
// it after every change, ending it early loses nothing, and offline the check
// can take seconds.
bool keeps_core_busy(std::string_view command);

class PageDoor {
 public:
  // `context` holds the shared state once the setup has registered it;
  // `runtime` runs the async commands and every awaited operation.
  PageDoor(std::shared_ptr<rpc::Context> context, boost::asio::any_io_executor runtime);

  // Takes the call when `command` is a page command with a row: a sync one
  // answers before this returns (one at a time, on the calling thread), an
  // async one in a task of the runtime. False leaves the call untouched.
  bool dispatch_legacy_command(std::string command, std::string payload,
                               legacy::shell::Reply reply);

 private:
  std::shared_ptr<rpc::Context> context_;
  boost::asio::any_io_executor runtime_;
};

}  // namespace legacy::door
