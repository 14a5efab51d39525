#include "core/base/running_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/race.h"
#include "core/base/task_operators.h"

namespace base {

void RunningHandle::stop() {
  if (!link_) return;
  std::shared_ptr<RunningLink> link = std::move(link_);
  link->alive = false;
  auto executor = link->executor;
  boost::asio::post(executor, [link = std::move(link)] { link->stop->stop(); });
}

boost::asio::awaitable<void> RunningHandle::stop_within(std::chrono::steady_clock::duration limit) {
  if (!link_) co_return;
  std::shared_ptr<RunningLink> link = link_;
  stop();
  // The signals belong to the loop's strand: the wait runs there.
  auto wait = [](std::shared_ptr<RunningLink> link,
                 std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<void> {
    co_await within(limit, link->finished->wait());
  };
  co_await run_on(link->executor, wait(link, limit));
}

}  // namespace base
