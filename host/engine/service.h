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
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "host/engine/machine.h"
#include "host/engine/network.h"
#include "host/engine/store.h"
#include "host/link/client.h"

namespace engine {

inline constexpr std::string_view kSettingsMissing = "缺少设置";
inline constexpr std::string_view kReceiptInvalid = "操作回执无效：";

struct ServiceSetup {
  // The data directory, passed to the core as given.
  std::string data_dir;
  // The core executable.
  std::string core_binary;
  // The executable the offline launch scripts start; empty: the host's own.
  std::string host_exe;
  // The core's command-line arguments (the offline launch passes its own).
  std::vector<std::string> core_arguments;
  // The link's time limits.
  host::link::Limits limits;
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

  static Result<std::unique_ptr<Service>> create(boost::asio::any_io_executor executor,
                                                 ServiceSetup setup);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The router; the raw JSON text of the result.
  boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline deadline,
                                                     std::string name, json::value arguments);
  // The entry of the preserved pages.
  boost::asio::awaitable<Result<std::string>> legacy_invoke(host::link::Deadline deadline,
                                                            std::string name,
                                                            json::value arguments);
  // invoke, its result decoded into `target` when one is given.
  boost::asio::awaitable<Result<void>> call(host::link::Deadline deadline, std::string name,
                                            json::value arguments, json::value* target);

  Result<json::value> snapshot();
  std::vector<std::string> running_ids();
  // {host_calls, compatibility_calls, compatibility_process_pid,
  //  compatibility_starts, renderer, release_build}.
  json::value stats();

  // The window's event hook; set once, before events flow.
  void set_on_event(EventHook hook);

  Store& store();
  Network& network();
  host::link::Client& core();

  // Everything the service and its own tasks touch; the core's event hook
  // and the refresh it starts hold it weakly or for their own run, so that
  // neither reaches a service that has gone.
  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace engine
