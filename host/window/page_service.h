#pragma once
// What the window needs of the host's command service: the page commands
// it answers or forwards, the running games, the saved settings, and the
// core link for focus, release and exit.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "host/link/client.h"

namespace window {

// Receives each core event (name, raw JSON payload) on the event task.
using EventHook = std::function<void(const std::string& name, const std::string& payload)>;

class PageService {
 public:
  virtual ~PageService() = default;
  // One page command; the raw JSON text of its result (empty: none).
  virtual boost::asio::awaitable<Result<std::string>> legacy_invoke(std::string command,
                                                                    json::value arguments) = 0;
  // The same under the caller's deadline (offline launch, hand-overs).
  virtual boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline deadline,
                                                             std::string command,
                                                             json::value arguments) = 0;
  // The ids of the instances whose games run.
  virtual boost::asio::awaitable<std::set<std::string>> running_ids() = 0;
  // The "settings" object of the state file; empty when unreadable.
  virtual json::object settings() = 0;
  virtual host::link::Client& core() = 0;
  virtual void set_event_hook(EventHook hook) = 0;
  // The connectivity check after a network change.
  virtual boost::asio::awaitable<void> check_connectivity(host::link::Deadline deadline) = 0;
};

// The host's command service (host/engine/service.h) for the window; its error
// when it cannot be built (a data directory that cannot be made).
Result<std::unique_ptr<PageService>> engine_service(boost::asio::any_io_executor executor,
                                                    std::string data_dir, std::string core_exe,
                                                    std::vector<std::string> core_arguments);

}  // namespace window
