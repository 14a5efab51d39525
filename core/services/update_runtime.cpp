#include "core/services/update_runtime.h"

namespace services {

// The updater that downloads and installs packages registers its transfers
// here; until it exists no transfer or installation can be under way and no
// package can have been prepared.
bool has_transfer(const UpdateRuntime&) {
  return false;
}

bool is_installing(const UpdateRuntime&) {
  return false;
}

bool try_begin_exit(UpdateRuntime& runtime) {
  std::uint8_t expected = UpdateRuntime::running;
  return runtime.exit_state_.compare_exchange_strong(expected, UpdateRuntime::exiting);
}

boost::asio::awaitable<Result<void>> install_prepared_on_exit(const state::App&, UpdateRuntime&) {
  co_return Result<void>{};
}

}  // namespace services
