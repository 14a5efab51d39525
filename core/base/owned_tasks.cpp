#include "core/base/owned_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/race.h"

namespace base {
namespace {

namespace asio = boost::asio;

// One owned task's stop: a cancellation signal, emitted on the task's
// executor (a signal is not thread-safe), so the task is cancelled where it
// waits. A stop asked before the task ran is heard at its first wait; one
// asked after its end does nothing.
struct Stop {
  explicit Stop(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool asked = false;    // on the executor only
  bool running = false;  // on the executor only

  // From any thread.
  static void ask(const std::shared_ptr<Stop>& stop) {
    asio::post(stop->executor, [stop] {
      stop->asked = true;
      if (stop->running) stop->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

using Emptied = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class OwnedTasks : public asio::execution_context::service {
 public:
  using key_type = OwnedTasks;
  static inline asio::execution_context::id id;

  explicit OwnedTasks(asio::execution_context& context) : service(context) {}

  std::shared_ptr<Stop> add(const asio::any_io_executor& executor, std::uint64_t& key) {
    auto stop = std::make_shared<Stop>(executor);
    std::lock_guard lock(mu_);
    key = next_++;
    if (stopping_) Stop::ask(stop);
    running_.emplace(key, stop);
    return stop;
  }

  void remove(std::uint64_t key) {
    std::shared_ptr<Emptied> emptied;
    {
      std::lock_guard lock(mu_);
      running_.erase(key);
      if (running_.empty()) emptied = std::move(emptied_);
    }
    if (emptied) emptied->try_send(boost::system::error_code{});
  }

  // Stops every task; `emptied` hears when the last one ended. False when
  // none was running.
  bool stop_all(const std::shared_ptr<Emptied>& emptied) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [key, stop] : running_) Stop::ask(stop);
    if (running_.empty()) return false;
    emptied_ = emptied;
    return true;
  }

  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  // The waiting channel goes before the channel service does.
  void shutdown() override {
    std::lock_guard lock(mu_);
    running_.clear();
    emptied_.reset();
  }

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Stop>> running_;
  std::shared_ptr<Emptied> emptied_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
};

OwnedTasks& owned_of(const asio::any_io_executor& executor) {
  return asio::use_service<OwnedTasks>(asio::query(executor, asio::execution::context));
}

asio::awaitable<void> until_stopped(asio::awaitable<void> task, std::shared_ptr<Stop> stop) {
  stop->running = true;
  // Asked before it ran: the stop reaches the task at the wait it is in once
  // it has started (a cancelled task would not start at all).
  if (stop->asked)
    asio::post(stop->executor, [stop] {
      if (stop->running) stop->signal.emit(asio::cancellation_type::terminal);
    });
  co_await std::move(task);
}

asio::awaitable<void> heard(std::shared_ptr<Emptied> emptied) {
  co_await emptied->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void spawn_owned(asio::any_io_executor executor, asio::awaitable<void> task) {
  (void)spawn_owned_stoppable(std::move(executor), std::move(task));
}

std::function<void()> spawn_owned_stoppable(asio::any_io_executor executor,
                                            asio::awaitable<void> task) {
  OwnedTasks& owned = owned_of(executor);
  std::uint64_t key = 0;
  std::shared_ptr<Stop> stop = owned.add(executor, key);
  std::function<void()> stop_one = [weak = std::weak_ptr<Stop>(stop)] {
    if (auto alive = weak.lock()) Stop::ask(alive);
  };
  auto slot = stop->signal.slot();
  asio::co_spawn(executor, until_stopped(std::move(task), stop),
                 asio::bind_cancellation_slot(slot, [&owned, key, stop](const std::exception_ptr&) {
                   stop->running = false;
                   owned.remove(key);
                 }));
  return stop_one;
}

asio::awaitable<bool> stop_owned_tasks(asio::any_io_executor executor,
                                       std::chrono::steady_clock::duration patience) {
  auto waiting = co_await asio::this_coro::executor;
  auto emptied = std::make_shared<Emptied>(waiting, 1);
  if (!owned_of(executor).stop_all(emptied)) co_return true;
  co_return co_await within(patience, heard(std::move(emptied)));
}

std::size_t owned_tasks_running(const asio::any_io_executor& executor) {
  return owned_of(executor).running();
}

}  // namespace base
