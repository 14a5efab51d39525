#include "core/rpc/command_binding.h"

#include <boost/asio/co_spawn.hpp>

namespace rpc::detail {

void answer_when_done(boost::asio::any_io_executor runtime,
                      boost::asio::awaitable<CommandOutcome> task,
                      std::function<void(CommandOutcome)> answer) {
  boost::asio::co_spawn(
      runtime, std::move(task),
      [answer = std::move(answer)](std::exception_ptr thrown, CommandOutcome outcome) mutable {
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
