#pragma once
// The service's shared state and its route table rows; for the service's
// own sources only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/engine/service.h"

namespace engine {

struct Service::State : std::enable_shared_from_this<Service::State> {
  // What the router produced, and who produced it for the counters.
  struct Answer {
    Result<std::string> result;
    enum class By { kHost, kCore, kUncounted } by = By::kHost;
    static Answer host(Result<std::string> result) { return {std::move(result), By::kHost}; }
    static Answer core(Result<std::string> result) { return {std::move(result), By::kCore}; }
  };
  struct Request {
    host::link::Deadline deadline;
    const std::string& name;
    const json::value& arguments;
  };
  // A change made past the core; a Why::kNeedsCore refusal sends it there.
  using Change = std::function<host::link::Outcome<std::string>()>;
  // One command the host knows. `answer` is its host answer (kHost,
  // kCoreWhileRunning, kForwarded); `change` makes the change a
  // kHostWithoutCore row carries out, its error refused without counting;
  // `legacy` is the compatibility path's own answer where it differs.
  struct RouteRow {
    std::string_view name;
    Route route;
    boost::asio::awaitable<Answer> (*answer)(State& state, const Request& request) = nullptr;
    Result<Change> (*change)(State& state, const json::value& arguments) = nullptr;
    boost::asio::awaitable<Result<std::string>> (*legacy)(State& state,
                                                          const Request& request) = nullptr;
    bool host_own = false;
  };
  // The route table, one part per area, in the order its rows are matched.
  static std::span<const std::span<const RouteRow>> route_tables();
  static std::span<const RouteRow> theme_rows();
  static const RouteRow* find_row(std::string_view name);

  State(boost::asio::any_io_executor executor, ServiceSetup setup, std::unique_ptr<Store> store,
        std::unique_ptr<Network> network)
      : executor(std::move(executor)),
        setup(std::move(setup)),
        store(std::move(store)),
        network(std::move(network)) {}
  // Made once the state is shared: its event hook holds it weakly.
  void start_core();

  boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline deadline,
                                                     std::string name, json::value arguments);
  boost::asio::awaitable<Result<std::string>> call_core(host::link::Deadline deadline,
                                                        std::string name, json::value arguments);
  boost::asio::awaitable<Answer> route(const Request& request);
  boost::asio::awaitable<Answer> offline_change(const Request& request, Change change);
  void receive(std::string_view name, std::string_view payload);
  static boost::asio::awaitable<void> refresh_running(std::shared_ptr<State> self);
  void count(bool host);
  // The games this host has seen start and not yet end.
  std::vector<std::string> running_ids();
  // Those, and every game whose mark shows it still running, one that
  // outlived an earlier launcher among them: what the lists show.
  std::vector<std::string> listed_running_ids();

  const boost::asio::any_io_executor executor;
  const ServiceSetup setup;
  const std::unique_ptr<Store> store;
  const std::unique_ptr<Network> network;
  std::unique_ptr<host::link::Client> core;
  JavaCache java;

  std::mutex mu;
  std::set<std::string> running;
  std::uint64_t host_calls = 0;
  std::uint64_t forwarded_calls = 0;
  EventHook on_event;
};

}  // namespace engine
