/*
 * Answers page commands from the command table. A call is matched to its row, counted as in flight
 * if it keeps the core busy, and handed to the row's page handler, either while the caller waits
 * or as a task on the runtime. Both ways end in the same answer callback, which turns the outcome
 * into bytes, lowers the count and replies.
 */
#include "core/legacy/door/page_door.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/legacy/door/vocabulary.h"
#include "core/rpc/context.h"
#include "core/rpc/dispatch.h"

namespace legacy::door {
namespace {

// Deeper than the reader ever lets in; only an operation could build it.
bool writable(const json::value& value) {
  struct Level {
    const json::value* value;
    std::size_t depth;
  };
  // An explicit stack instead of recursion, so that a very deep value cannot exhaust the thread's
  // call stack.
  std::vector<Level> pending{{&value, 1}};
  while (!pending.empty()) {
    Level level = pending.back();
    pending.pop_back();
    // The outermost value has depth 1, so with a limit of 256, 256 nested empty arrays pass and
    // 257 do not.
    if (level.depth > base::kMaxDepth) return false;
    if (const json::object* members = level.value->if_object())
      for (const auto& member : *members) pending.push_back({&member.value(), level.depth + 1});
    else if (const json::array* items = level.value->if_array())
      for (const auto& item : *items) pending.push_back({&item, level.depth + 1});
  }
  return true;
}

// The page's payload; text that is not JSON counts as no object at all.
json::value payload_value(std::string_view text) {
  auto parsed = base::parse(text);
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

}  // namespace

bool keeps_core_busy(std::string_view command) {
  // The exceptions are listed by exact name, so an unknown name such as "snapshots" counts as
  // busy.
  return command != "snapshot" && command != "instance_list" && command != "touch_bar_update";
}

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

std::expected<std::string, std::string> page_answer(const rpc::CommandOutcome& outcome,
                                                    rpc::AnswerOrder order) {
  if (!outcome) return std::unexpected(json::quoted(outcome.error()));
  // Tested before writing starts, so a refusal replaces the whole answer.
  if (!writable(*outcome))
    return std::unexpected(json::quoted("JSON writer: the value nests deeper than " +
                                        std::to_string(base::kMaxDepth) + " levels"));
  return order == rpc::AnswerOrder::as_built ? json::compact_ordered(*outcome)
                                             : json::compact(*outcome);
}

PageDoor::PageDoor(std::shared_ptr<rpc::Context> context, boost::asio::any_io_executor runtime)
    : context_(std::move(context)), runtime_(std::move(runtime)) {}

bool PageDoor::dispatch_legacy_command(std::string command, std::string payload,
                                       legacy::shell::Reply reply) {
  if (!recognise(command).known) return false;
  const rpc::CommandRow* row = rpc::find_row(command);
  // A known name whose row is missing or has no page handler is refused as well, before anything
  // is counted or moved.
  if (!row || !row->page) return false;

  const bool counted = keeps_core_busy(command);
  // Raised before the handler is started or posted, so a task still waiting in the queue already
  // counts. The handler has to answer once, or the count stays raised.
  if (counted) context_->requests_in_flight.fetch_add(1);
  auto answer = [context = context_, reply = std::move(reply), order = row->answer_order,
                 counted](rpc::CommandOutcome outcome) {
    auto bytes = page_answer(outcome, order);
    // Lowered before the reply, so whatever the reply sets off no longer finds this call counted.
    if (counted) context->requests_in_flight.fetch_sub(1);
    reply(std::move(bytes));
  };

  if (row->kind == rpc::PageKind::sync) {
    // Answered before the next call is taken; an awaited operation runs on
    // the runtime meanwhile.
    struct Done {
      std::mutex mutex;
      std::condition_variable changed;
      bool answered = false;
    };
    // Shared with the callback, because the answering thread may still be letting go of the mutex
    // when the waiter wakes and returns.
    auto done = std::make_shared<Done>();
    row->page(
        rpc::PageCall{.context = context_,
                      .command = std::move(command),
                      .payload = payload_value(payload),
                      .runtime = runtime_,
                      .answer = [done, answer = std::move(answer)](rpc::CommandOutcome outcome) {
                        answer(std::move(outcome));
                        std::lock_guard lock(done->mutex);
                        done->answered = true;
                        done->changed.notify_all();
                      }});
    std::unique_lock lock(done->mutex);
    // The predicate covers an answer given before the wait begins, as well as spurious wakeups. On
    // the runtime's only thread this wait would block the very operation it waits for.
    done->changed.wait(lock, [&] { return done->answered; });
    return true;
  }

  // Nothing of the call is read here: the task reads it.
  boost::asio::post(runtime_, [page = row->page, context = context_, runtime = runtime_,
                               command = std::move(command), payload = std::move(payload),
                               answer = std::move(answer)]() mutable {
    page(rpc::PageCall{.context = context,
                       .command = std::move(command),
                       .payload = payload_value(payload),
                       .runtime = runtime,
                       .answer = std::move(answer)});
  });
  // True means that the call was taken; its answer may still be to come.
  return true;
}

}  // namespace legacy::door
