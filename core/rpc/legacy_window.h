#pragma once
// What only the legacy window can give its rows: its main thread, window
// "main"'s native window, the Touch Bar controller's entry and the Dock
// repair's step. The legacy program registers it on the context; the
// headless core has none.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/accounts/mac_branding.h"

namespace rpc {

// The controller's C entry: native window, button list text, press callback.
using TouchBarEntry = std::int32_t (*)(void* window, const char* buttons_json,
                                       void (*callback)(const char* press_json));

struct LegacyWindow {
  // Runs `work` on the main thread; false when it cannot be scheduled. Work
  // that never runs is destroyed unrun.
  std::function<bool(std::function<void()> work)> post;
  // Window "main"'s native window, null when it is not open. Main thread only.
  std::function<void*()> main_native_window;
  // Null where no controller is linked.
  TouchBarEntry touch_bar_update = nullptr;
  // The repair over this system's Dock and bundle unless set.
  accounts::mac_branding::RepairStep dock_repair;
};

}  // namespace rpc
