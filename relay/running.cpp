/*
 * Hands the link to the handle that stops its loop; shutdown() passes its limit through
 * base::paced() first.
 */
#include "relay/running.h"

#include "core/base/pacing.h"

namespace relay {

Running::Running(Invite invite, std::shared_ptr<base::RunningLink> link)
    : invite(std::move(invite)), handle_(std::move(link)) {}

boost::asio::awaitable<void> Running::shutdown(std::chrono::milliseconds limit) {
  co_await handle_.stop_within(base::paced(limit));
}

}  // namespace relay
