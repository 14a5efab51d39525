/*
 * Holds the parts of command binding that depend on no particular row: wrapping an outcome that is
 * already known, and running a page call's coroutine until its answer is delivered.
 */
#include "core/rpc/command_binding.h"

#include <boost/asio/co_spawn.hpp>

namespace rpc::detail {

// Takes the outcome by value so the coroutine's frame owns it, as the body runs only once awaited.
boost::asio::awaitable<CommandOutcome> ready(CommandOutcome outcome) {
  co_return outcome;
}

void spawn_page_task(const boost::asio::any_io_executor& runtime,
                     boost::asio::awaitable<CommandOutcome> task,
                     std::function<void(CommandOutcome)> answer) {
  boost::asio::co_spawn(
      runtime, std::move(task),
      [answer = std::move(answer)](std::exception_ptr thrown, CommandOutcome outcome) mutable {
        // Checked first, because after a throw `outcome` holds no result; the page still gets one
        // answer, as a failure.
        if (thrown) {
          try {
            std::rethrow_exception(thrown);
          } catch (const std::exception& exception) {
            return answer(fail(exception.what()));
          } catch (...) {
            return answer(fail("unknown error"));
          }
        }
        answer(std::move(outcome));
      });
}

}  // namespace rpc::detail
