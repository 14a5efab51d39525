/*
 * Passes each C call to one process-wide set of controllers over the GTK backend, created on first
 * use.
 */
#include "touchbar/touch_bar.h"

#include <exception>
#include <string>

#include "touchbar/controller.h"
#include "touchbar/gtk_backend.h"

namespace {

touchbar::BarControllers& controllers() {
  // Declared before `all`, which is built on it, so it is also destroyed after it.
  static touchbar::GtkBarBackend backend;
  static touchbar::BarControllers all(backend);
  return all;
}

}  // namespace

extern "C" int32_t kestrove_touch_bar_update(void* window, const char* buttons_json,
                                             kestrove_touch_bar_callback callback) {
  try {
    return controllers().update(window, buttons_json, callback);
  } catch (const std::exception&) {
    // An exception must not cross into a C caller, so it becomes the refusal answer.
    return 0;
  }
}

#ifdef KESTROVE_TESTING

extern "C" const char* kestrove_touch_bar_recorded(void* window) {
  const touchbar::BarController* controller = controllers().find(window);
  return controller ? controller->recorded_text().c_str() : nullptr;
}

extern "C" int32_t kestrove_touch_bar_press(void* window, int32_t index) {
  return controllers().press(window, index);
}

extern "C" const char* kestrove_touch_bar_model(void* window) {
  const touchbar::BarController* controller = controllers().find(window);
  if (!controller) return nullptr;
  // Shared by all windows: asking for a second window's model overwrites the first one's text.
  static std::string text;
  text = touchbar::bar_json(controller->model());
  return text.c_str();
}

#endif
