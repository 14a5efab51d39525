#include "core/base/running_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/race.h"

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
  // The loop's strand and the caller's executor are run by the core's one
  // thread, so the wait may read the loop's signal from here.
  co_await within(limit, link->finished->wait());
}

}  // namespace base
