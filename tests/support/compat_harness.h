#pragma once
// A compatibility client on an io_context of its own, for tests that drive
// it from the test's thread: each operation runs to its end, or several are
// started and collected later.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/link/client.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class CompatHarness {
 public:
  CompatHarness()
      : runner_([this] {
          io_.run();
          finished_.set_value();
        }) {}
  ~CompatHarness() {
    if (client_) {
      // Every core a test started ends with it.
      (void)run(client_->close(host::link::Clock::now() + std::chrono::seconds(10)));
      client_.reset();
    }
    // The loop runs until its work is done, so that nothing still finishing on
    // the blocking pool outlives the io_context it reports to; a test that
    // left work behind is cut off after a while.
    keep_.reset();
    if (finished_.get_future().wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      io_.stop();
    runner_.join();
  }

  // The setup a test starts from: the given core, a fresh data folder, and
  // every event recorded.
  host::link::ClientSetup setup(std::string binary) {
    host::link::ClientSetup setup;
    setup.binary = std::move(binary);
    setup.data_dir = (home_ / "data").string();
    setup.host_exe = "/opt/kestrove/kestrove-quon";
    // The log is shared with the hook: the event runner may still be
    // delivering when the harness goes away.
    setup.on_event = [log = log_](std::string_view name, std::string_view payload) {
      std::unique_lock lock(log->mu);
      log->events.push_back({std::string(name), std::string(payload)});
      log->arrived.notify_all();
    };
    return setup;
  }

  host::link::Client& start(host::link::ClientSetup setup) {
    client_ = std::make_unique<host::link::Client>(io_.get_executor(), std::move(setup));
    return *client_;
  }
  host::link::Client& client() { return *client_; }
  // The client goes, whatever it still has running.
  void destroy_client() { client_.reset(); }
  const TempDir& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data"; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

  // Shortcuts for the operations most tests make.
  Result<std::string> call(std::string command, json::value arguments = nullptr) {
    return run(client_->call(host::link::kNoDeadline, std::move(command), std::move(arguments)));
  }
  std::future<Result<std::string>> start_call(std::string command,
                                              json::value arguments = nullptr) {
    return spawn(client_->call(host::link::kNoDeadline, std::move(command), std::move(arguments)));
  }

  // The events handed to the hook so far.
  std::vector<host::link::Event> events() {
    std::lock_guard lock(log_->mu);
    return log_->events;
  }
  // Waits until at least `count` events have arrived, or `patience` has passed.
  std::vector<host::link::Event> wait_events(
      std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(log_->mu);
    log_->arrived.wait_for(lock, patience, [&] { return log_->events.size() >= count; });
    return log_->events;
  }

 private:
  TempDir home_;
  std::promise<void> finished_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_{
      io_.get_executor()};
  std::thread runner_;
  std::unique_ptr<host::link::Client> client_;
  struct EventLog {
    std::mutex mu;
    std::condition_variable arrived;
    std::vector<host::link::Event> events;
  };
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
};

}  // namespace test_support
