#pragma once
// The legacy window's own handlers of two appearance rows: the Touch Bar
// of window "main" (checked here, set on the main thread, presses sent to
// the pages) and the repair of the launcher's Dock tiles.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/accounts/touch_bar_buttons.h"
#include "core/base/result.h"
#include "core/rpc/arguments.h"
#include "core/rpc/command_table.h"

namespace rpc {

struct Context;
struct LegacyWindow;

// The page's buttons, read strictly: the reader's detail names what is wrong.
template <>
struct ArgumentType<std::vector<accounts::touch_bar::Button>> {
  static Result<std::vector<accounts::touch_bar::Button>> read(const json::value& value) {
    return accounts::touch_bar::read_buttons(value);
  }
};

namespace touch_bar {

// The shell's texts for a job the main thread cannot take and a window
// without its native window.
inline constexpr std::string_view kMainThreadUnavailable = "the main thread cannot take the job";
inline constexpr std::string_view kNoNativeWindow = "window `main` has no native window";

// The application whose pages get the presses: empty until the first list
// that passes its checks, then kept for the process.
class AppSlot {
 public:
  // Stores `context` when the slot is empty; the first writer wins.
  void fill(std::shared_ptr<const Context> context);
  std::shared_ptr<const Context> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Context> context_;
};
extern AppSlot APP;

// The main-thread step: window "main"'s native window, the controller's
// entry with `pressed` as its callback, and the controller's answer.
Result<void> update(const LegacyWindow& window, const char* list_text);

// The controller's press callback: "touch-bar-action" to every page, or nothing.
void pressed(const char* press_json);

// The legacy door's handler of "touch_bar_update".
void page_update(PageCall call);

}  // namespace touch_bar

// The legacy door's handler of "repair_macos_dock_branding".
void page_repair_dock_branding(PageCall call);

}  // namespace rpc
