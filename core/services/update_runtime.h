#pragma once
// The state of the launcher's own update, and the exit helpers the headless
// server consults.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/base/result.h"

namespace state {
class App;
}

namespace services {

// One per core process, registered before the first request in its initial
// state: no transfer, not exiting.
class UpdateRuntime {
 public:
  UpdateRuntime() = default;
  UpdateRuntime(const UpdateRuntime&) = delete;
  UpdateRuntime& operator=(const UpdateRuntime&) = delete;

  enum ExitState : std::uint8_t { running = 0, exiting = 1, exit_allowed = 2 };
  std::uint8_t exit_state() const { return exit_state_.load(); }

 private:
  friend bool try_begin_exit(UpdateRuntime& runtime);
  std::atomic<std::uint8_t> exit_state_{running};
};

// Whether an update download or installation transfer is active.
bool has_transfer(const UpdateRuntime& runtime);

// Whether a prepared update is being installed.
bool is_installing(const UpdateRuntime& runtime);

// Marks the runtime as exiting; only the first call has an effect (and tells
// an active background transfer to stop). True for that first call.
bool try_begin_exit(UpdateRuntime& runtime);

// While the application exits, installs a prepared update package if one waits.
boost::asio::awaitable<Result<void>> install_prepared_on_exit(const state::App& app,
                                                              UpdateRuntime& runtime);

}  // namespace services
