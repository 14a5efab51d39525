#pragma once
// The Touch Bar controller's C entry, as the desktop host binds it.
//
// kestrove_touch_bar_update(window, json, callback) sets the window's buttons
// from a JSON array of 1 to 5 objects {"action", "label", "enabled",
// "primary", "token"} and answers 1; it answers 0 and changes nothing
// unless it runs on the main thread with three non-null arguments and a
// valid list (text "action" and "label"; "enabled" and "primary" absent or
// boolean, "token" absent or text). A list the bar cannot be built from
// answers 0 and leaves the previous one. Presses reach `callback` on the
// main thread as {"action", "token"}.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kestrove_touch_bar_callback)(const char* press_json);

__attribute__((visibility("default"))) int32_t kestrove_touch_bar_update(
    void* window, const char* buttons_json, kestrove_touch_bar_callback callback);

#ifdef KESTROVE_TESTING
// This system has no Touch Bar: the controller only records the bar. Test
// builds can read it back and press a button through the same guards a
// real press meets. The recorded text is the last accepted list as given;
// the model is the bar built from it, as JSON: {"identifiers", "principal",
// "items": [{"identifier", "label", "enabled", "accent", "symbol"}], "made"}.
// Both texts live until the next call.
__attribute__((visibility("default"))) const char* kestrove_touch_bar_recorded(void* window);
__attribute__((visibility("default"))) int32_t kestrove_touch_bar_press(void* window,
                                                                        int32_t index);
__attribute__((visibility("default"))) const char* kestrove_touch_bar_model(void* window);
#endif

#ifdef __cplusplus
}
#endif
