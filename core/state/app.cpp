/*
 * Passes notifications on to the platform layer and events to the stored callback; an empty
 * callback drops the event.
 */
#include "core/state/app.h"

#include "platform/notifications.h"

namespace state {

void App::notify(std::string_view title, std::string_view body) const {
  platform::show_notification(title, body);
}

void BasicApp::deliver(std::string_view event, const json::value& payload) const {
  if (emitter_) emitter_(event, payload);
}

}  // namespace state
