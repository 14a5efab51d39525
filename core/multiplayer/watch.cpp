#include "core/multiplayer/watch.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace multiplayer {

namespace asio = boost::asio;

namespace detail {

// A waiter is a timer set to its deadline; a change of the watch cancels it
// early, on the timer's own executor.
struct WatchCore {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> value = std::make_shared<std::atomic<bool>>(false);
  bool closed = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  bool settled() const { return value->load() || closed; }

  // Wakes every waiter; called after a change, without the mutex held.
  void wake(std::vector<std::shared_ptr<asio::steady_timer>> woken) {
    for (auto& timer : woken) {
      auto executor = timer->get_executor();
      asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
    }
  }

  void change(bool new_value, bool close) {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
      std::lock_guard lock(mutex);
      value->store(new_value);
      if (close) closed = true;
      if (settled()) woken.swap(waiters);
    }
    wake(std::move(woken));
  }
};

}  // namespace detail

bool WatchReceiver::value() const {
  return core_ && core_->value->load();
}

bool WatchReceiver::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

asio::awaitable<bool> WatchReceiver::wait_true(std::chrono::steady_clock::duration limit) const {
  if (!core_) co_return false;
  std::shared_ptr<detail::WatchCore> core = core_;
  auto deadline = limit >= std::chrono::hours(24 * 365) ? asio::steady_timer::time_point::max()
                                                        : std::chrono::steady_clock::now() + limit;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  // The wait is started under the watch's mutex, so a change made after the
  // check finds the waiter and one made before it is seen by the check.
  // The initiation captures plain pointers only; the frame keeps both alive.
  // However the wait ends (its frame destroyed with its runtime included),
  // the watch forgets the waiter, so no change ever wakes a timer gone.
  struct Forget {
    detail::WatchCore* core;
    const std::shared_ptr<asio::steady_timer>* timer;
    ~Forget() {
      std::lock_guard lock(core->mutex);
      std::erase(core->waiters, *timer);
    }
  } forget{core.get(), &timer};
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [core = core.get(), timer = &timer](auto handler) {
        std::lock_guard lock(core->mutex);
        if (core->settled())
          (*timer)->expires_at(asio::steady_timer::time_point::min());
        else
          core->waiters.push_back(*timer);
        (*timer)->async_wait(std::move(handler));
      },
      token);
  co_return core->value->load();
}

std::shared_ptr<const std::atomic<bool>> WatchReceiver::flag() const {
  if (core_) return core_->value;
  return std::make_shared<const std::atomic<bool>>(false);
}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

WatchSender::~WatchSender() {
  close();
}

void WatchSender::close() {
  if (!core_) return;
  std::shared_ptr<detail::WatchCore> core = std::move(core_);
  core->change(core->value->load(), true);
}

void WatchSender::set(bool value) const {
  if (core_) core_->change(value, false);
}

WatchReceiver WatchSender::subscribe() const {
  return WatchReceiver(core_);
}

std::pair<WatchSender, WatchReceiver> watch(bool initial) {
  auto core = std::make_shared<detail::WatchCore>();
  core->value->store(initial);
  WatchSender sender(std::move(core));
  WatchReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

asio::awaitable<bool> OneShotReceiver::wait() const {
  co_return co_await watched_.wait_true(asio::steady_timer::duration::max());
}

void OneShotSender::fire() {
  watched_.set(true);
  WatchSender gone = std::move(watched_);
}

std::pair<OneShotSender, OneShotReceiver> one_shot() {
  auto [sender, receiver] = watch(false);
  return {OneShotSender(std::move(sender)), OneShotReceiver(std::move(receiver))};
}

}  // namespace multiplayer
