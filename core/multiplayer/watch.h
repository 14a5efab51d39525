#pragma once
// Small signals between the tasks of one hosted or joined session: a watched
// boolean (one sender, any number of receivers that read it or wait for it to
// turn true) and a one-shot (fired at most once). Safe from any thread; a
// waiter resumes on its own executor.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace multiplayer {

namespace detail {
struct WatchCore;
}

class WatchReceiver {
 public:
  // Receives nothing: false, and its sender counts as gone.
  WatchReceiver() = default;

  bool value() const;
  // The sender was dropped; the value stays as it was.
  bool closed() const;
  // Waits until the value is true or the sender is gone, at most `limit`;
  // answers the value at that moment.
  boost::asio::awaitable<bool> wait_true(std::chrono::steady_clock::duration limit) const;
  // The value as a flag that polling loops read.
  std::shared_ptr<const std::atomic<bool>> flag() const;

 private:
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WatchCore> core_;
};

class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Dropping the sender closes the watch and wakes its waiters.
  ~WatchSender();

  void set(bool value) const;
  WatchReceiver subscribe() const;

 private:
  friend std::pair<WatchSender, WatchReceiver> watch(bool initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {}
  void close();
  std::shared_ptr<detail::WatchCore> core_;
};

std::pair<WatchSender, WatchReceiver> watch(bool initial = false);

class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  bool fired() const { return watched_.value(); }
  // Returns once the signal fired (true) or its sender went without firing (false).
  boost::asio::awaitable<bool> wait() const;

 private:
  friend std::pair<class OneShotSender, OneShotReceiver> one_shot();
  explicit OneShotReceiver(WatchReceiver watched) : watched_(std::move(watched)) {}
  WatchReceiver watched_;
};

class OneShotSender {
 public:
  OneShotSender() = default;
  // Fires once; later calls do nothing. The receivers learn it either way
  // when the sender is dropped.
  void fire();

 private:
  friend std::pair<OneShotSender, OneShotReceiver> one_shot();
  explicit OneShotSender(WatchSender watched) : watched_(std::move(watched)) {}
  WatchSender watched_;
};

std::pair<OneShotSender, OneShotReceiver> one_shot();

}  // namespace multiplayer
