#pragma once
// What every command of the headless core can reach: the application handle
// and the shared objects registered on it before the first request.

#include <atomic>
#include <cstdint>
#include <memory>

namespace state {
class App;
}
namespace state {
class AppState;
}
namespace multiplayer {
class Multiplayer;
}
namespace services {
class UpdateRuntime;
}

namespace rpc {

struct LegacyWindow;

struct Context {
  std::shared_ptr<state::App> app;  // operations that outlive a request keep a copy
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<multiplayer::Multiplayer> multiplayer;
  std::shared_ptr<services::UpdateRuntime> update_runtime;
  // The legacy window's own parts (legacy_window.h); null in the headless core.
  std::shared_ptr<const LegacyWindow> legacy_window;
  // Request tasks started and not yet answered, the asking one included.
  mutable std::atomic<std::int64_t> requests_in_flight{0};
};

}  // namespace rpc
