#pragma once
// The host's command service: every page command ends here. The light ones
// are answered from the data directory without the core; a few changes are
// made here while no core runs and go to the core otherwise; everything
// else is forwarded. The service also follows the core's events to know
// which instances are running, and passes every event on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/json.h"
#include "core/state/result.h"
#include "host/client.h"
#include "host/machine.h"
#include "host/network.h"
#include "host/store.h"

namespace engine {

inline constexpr std::string_view kSettingsMissing = "缺少设置";
inline constexpr std::string_view kReceiptInvalid = "操作回执无效：";

struct ServiceSetup {
  // The data directory, passed to the core as given.
  std::string DataDir;
  // The core executable.
  std::string CoreBinary;
  // The executable the offline launch scripts start; empty: the host's own.
  std::string HostExe;
  // The core's command-line arguments (the offline launch passes its own).
  std::vector<std::string> CoreArguments;
  // The link's time limits.
  compat::Limits limits;
  // How long the first "snapshot" waits for the connectivity check.
  std::chrono::milliseconds first_check{5'000};
};

class Service {
 public:
  // How the host answers a command it has a row for; a name without a row
  // is forwarded to the core.
  enum class Route {
    kHost,              // answered here, also while a core runs
    kHostWithoutCore,   // made here while no core runs, else forwarded on busy
    kCoreWhileRunning,  // forwarded while a core process exists, else answered here
    kForwarded,         // always forwarded, with the host's own bookkeeping
  };
  struct RouteName {
    std::string_view name;
    Route route;
    // The core has no command of this name: only the host answers it.
    bool host_own;
  };
  // Every row of the route table, in the order they are matched.
  static std::vector<RouteName> route_names();

  using EventHook = std::function<void(std::string_view name, std::string_view payload)>;

  static Result<std::unique_ptr<Service>> New(boost::asio::any_io_executor executor,
                                              ServiceSetup setup);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The router; the raw JSON text of the result.
  boost::asio::awaitable<Result<std::string>> Invoke(compat::Deadline deadline, std::string name,
                                                     json::value arguments);
  // The entry of the preserved pages.
  boost::asio::awaitable<Result<std::string>> LegacyInvoke(compat::Deadline deadline,
                                                           std::string name, json::value arguments);
  // Invoke, its result decoded into `target` when one is given.
  boost::asio::awaitable<Result<void>> Call(compat::Deadline deadline, std::string name,
                                            json::value arguments, json::value* target);

  Result<json::value> Snapshot();
  std::vector<std::string> RunningIDs();
  bool HasRunning();
  // {host_calls, compatibility_calls, compatibility_process_pid,
  //  compatibility_starts, renderer, release_build}.
  json::value Stats();

  // The window's event hook; set once, before events flow.
  void SetOnEvent(EventHook hook);

  Store& store() { return *store_; }
  Network& network() { return *network_; }
  compat::Client& core() { return *core_; }

 private:
  Service(boost::asio::any_io_executor executor, ServiceSetup setup, std::unique_ptr<Store> store,
          std::unique_ptr<Network> network);

  // What the router produced, and who produced it for the counters.
  struct Answer {
    Result<std::string> result;
    enum class By { kHost, kCore, kUncounted } by = By::kHost;
    static Answer host(Result<std::string> result) { return {std::move(result), By::kHost}; }
    static Answer core(Result<std::string> result) { return {std::move(result), By::kCore}; }
  };
  struct Request {
    compat::Deadline deadline;
    const std::string& name;
    const json::value& arguments;
  };
  using Change = std::function<Result<std::string>()>;
  // One command the host knows. `answer` is its host answer (kHost,
  // kCoreWhileRunning, kForwarded); `change` makes the change a
  // kHostWithoutCore row carries out, its error refused without counting;
  // `legacy` is the compatibility path's own answer where it differs.
  struct RouteRow {
    std::string_view name;
    Route route;
    boost::asio::awaitable<Answer> (*answer)(Service& service, const Request& request) = nullptr;
    Result<Change> (*change)(Service& service, const json::value& arguments) = nullptr;
    boost::asio::awaitable<Result<std::string>> (*legacy)(Service& service,
                                                          const Request& request) = nullptr;
    bool host_own = false;
  };
  static std::span<const RouteRow> engine_rows();
  static std::span<const RouteRow> theme_rows();
  static const RouteRow* find_row(std::string_view name);

  boost::asio::awaitable<Result<std::string>> call_core(compat::Deadline deadline, std::string name,
                                                        json::value arguments);
  boost::asio::awaitable<Answer> route(const Request& request);
  boost::asio::awaitable<Answer> offline_change(const Request& request, Change change);
  void receive(std::string_view name, std::string_view payload);
  boost::asio::awaitable<void> refreshRunning();
  void count(bool host);

  boost::asio::any_io_executor executor_;
  ServiceSetup setup_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<compat::Client> core_;
  JavaCache java_;

  std::mutex mu_;
  std::set<std::string> running_;
  std::uint64_t host_calls_ = 0;
  std::uint64_t forwarded_calls_ = 0;
  EventHook on_event_;
  // Kept alive by the tasks the service starts on its own.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace engine
