/*
 * Carries the core's notifications, window requests and events to the platform and the shell, with
 * the shared main_open_ flag deciding whether the main window is operated on or has to be created.
 */
#include "core/legacy/door/legacy_app.h"

#include <string>

#include "core/base/json.h"
#include "core/legacy/app_context.h"
#include "platform/notifications.h"

namespace legacy::door {

using legacy::shell::WindowOperation;

void LegacyApp::notify(std::string_view title, std::string_view body) const {
  platform::show_notification(title, body);
}

void LegacyApp::minimize_main_window() const {
  if (main_open_->load()) shell_.window_operation(kMainWindow, WindowOperation::minimise);
}

void LegacyApp::restore_main_window(bool create_when_missing) const {
  if (main_open_->load()) {
    shell_.window_operation(kMainWindow, WindowOperation::restore);
    shell_.window_operation(kMainWindow, WindowOperation::focus);
  } else if (create_when_missing) {
    // Raised before the create is asked for, so a later restore takes the branch above instead of
    // creating a second window.
    main_open_->store(true);
    shell_.window_operation(kMainWindow, WindowOperation::create);
  }
}

void LegacyApp::deliver(std::string_view event, const json::value& payload) const {
  shell_.emit(std::string(event), json::compact(payload));
}

}  // namespace legacy::door
