#include "core/base/owned_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/task_operators.h"

namespace base {
namespace {

namespace asio = boost::asio;
// Closed to stop one task; thread-safe, as tasks start and end on any
// thread of their context.
using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class OwnedTasks : public asio::execution_context::service {
 public:
  using key_type = OwnedTasks;
  static inline asio::execution_context::id id;

  explicit OwnedTasks(asio::execution_context& context) : service(context) {}

  std::shared_ptr<StopChannel> add(const asio::any_io_executor& executor, std::uint64_t& key) {
    auto stop = std::make_shared<StopChannel>(executor, 1);
    std::lock_guard lock(mu_);
    key = next_++;
    if (stopping_) stop->close();
    running_.emplace(key, stop);
    return stop;
  }

  void remove(std::uint64_t key) {
    std::shared_ptr<StopChannel> emptied;
    {
      std::lock_guard lock(mu_);
      running_.erase(key);
      if (running_.empty()) emptied = std::move(emptied_);
    }
    if (emptied) emptied->try_send(boost::system::error_code{});
  }

  // Closes every task's channel; `emptied` hears when the last one ended.
  // False when none was running.
  bool stop_all(const std::shared_ptr<StopChannel>& emptied) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [key, stop] : running_) stop->close();
    if (running_.empty()) return false;
    emptied_ = emptied;
    return true;
  }

  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  // The channels go before the channel service does.
  void shutdown() override {
    std::lock_guard lock(mu_);
    running_.clear();
    emptied_.reset();
  }

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<StopChannel>> running_;
  std::shared_ptr<StopChannel> emptied_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
};

OwnedTasks& owned_of(const asio::any_io_executor& executor) {
  return asio::use_service<OwnedTasks>(asio::query(executor, asio::execution::context));
}

asio::awaitable<void> until_stopped(asio::awaitable<void> task, std::shared_ptr<StopChannel> stop) {
  using namespace base::task_operators;
  co_await (std::move(task) || stop->async_receive(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

void spawn_owned(asio::any_io_executor executor, asio::awaitable<void> task) {
  (void)spawn_owned_stoppable(std::move(executor), std::move(task));
}

std::function<void()> spawn_owned_stoppable(asio::any_io_executor executor,
                                            asio::awaitable<void> task) {
  OwnedTasks& owned = owned_of(executor);
  std::uint64_t key = 0;
  auto stop = owned.add(executor, key);
  // Weak: the channel goes with the task, before its context's services.
  std::function<void()> stop_one = [weak = std::weak_ptr<StopChannel>(stop)] {
    if (auto alive = weak.lock()) alive->close();
  };
  asio::co_spawn(executor, until_stopped(std::move(task), std::move(stop)),
                 [&owned, key](const std::exception_ptr&) { owned.remove(key); });
  return stop_one;
}

asio::awaitable<bool> stop_owned_tasks(asio::any_io_executor executor,
                                       std::chrono::steady_clock::duration patience) {
  auto waiting = co_await asio::this_coro::executor;
  auto emptied = std::make_shared<StopChannel>(waiting, 1);
  if (!owned_of(executor).stop_all(emptied)) co_return true;
  using namespace base::task_operators;
  asio::steady_timer limit(waiting, patience);
  auto first = co_await (emptied->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

std::size_t owned_tasks_running(const asio::any_io_executor& executor) {
  return owned_of(executor).running();
}

}  // namespace base
