#include "touchbar/touch_bar.h"

#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;

struct Button {
  std::string action;
  std::string label;
  bool enabled = false;
  bool primary = false;
  std::string token;
};

struct Controller {
  kestrove_touch_bar_callback callback = nullptr;
  std::vector<Button> buttons;
  std::string recorded;
};

// One controller per window, dropped with the window.
std::map<void*, Controller>& controllers() {
  static std::map<void*, Controller> all;
  return all;
}

void forget_window(gpointer, GObject* window) {
  controllers().erase(window);
}

bool main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

bool read_buttons(const char* text, std::vector<Button>& out) {
  boost::system::error_code error;
  json::value list = json::parse(text, error);
  if (error || !list.is_array()) return false;
  const json::array& items = list.as_array();
  if (items.empty() || items.size() > 5) return false;
  for (const json::value& item : items) {
    const json::object* entry = item.if_object();
    if (!entry) return false;
    const json::value* label = entry->if_contains("label");
    const json::value* action = entry->if_contains("action");
    if (!label || !label->is_string() || !action || !action->is_string()) return false;
    Button button{.action = std::string(action->as_string()),
                  .label = std::string(label->as_string())};
    const json::value* enabled = entry->if_contains("enabled");
    button.enabled = enabled && enabled->is_bool() && enabled->as_bool();
    const json::value* primary = entry->if_contains("primary");
    button.primary = primary && primary->is_bool() && primary->as_bool();
    if (const json::value* token = entry->if_contains("token"); token && token->is_string())
      button.token = std::string(token->as_string());
    out.push_back(std::move(button));
  }
  return true;
}

// A modal window of the application other than `window` (a sheet or a dialog).
bool modal_open(GtkWindow* window) {
  GList* toplevels = gtk_window_list_toplevels();
  bool modal = false;
  for (GList* item = toplevels; item; item = item->next) {
    GtkWindow* other = GTK_WINDOW(item->data);
    if (other != window && gtk_widget_get_visible(GTK_WIDGET(other)) && gtk_window_get_modal(other))
      modal = true;
  }
  g_list_free(toplevels);
  return modal;
}

}  // namespace

extern "C" int32_t kestrove_touch_bar_update(void* window, const char* buttons_json,
                                             kestrove_touch_bar_callback callback) {
  if (!window || !buttons_json || !callback || !main_thread()) return 0;
  std::vector<Button> buttons;
  if (!read_buttons(buttons_json, buttons)) return 0;
  auto [entry, made] = controllers().try_emplace(window);
  if (made) g_object_weak_ref(G_OBJECT(window), forget_window, nullptr);
  entry->second.callback = callback;
  entry->second.buttons = std::move(buttons);
  entry->second.recorded = buttons_json;
  return 1;
}

extern "C" const char* kestrove_touch_bar_recorded(void* window) {
  auto found = controllers().find(window);
  return found == controllers().end() ? nullptr : found->second.recorded.c_str();
}

extern "C" int32_t kestrove_touch_bar_press(void* window, int32_t index) {
  if (!main_thread()) return 0;
  auto found = controllers().find(window);
  if (found == controllers().end()) return 0;
  Controller& controller = found->second;
  if (index < 0 || static_cast<std::size_t>(index) >= controller.buttons.size()) return 0;
  const Button& button = controller.buttons[static_cast<std::size_t>(index)];
  GtkWindow* gtk_window = GTK_WINDOW(window);
  if (!button.enabled || !controller.callback || !gtk_window_is_active(gtk_window) ||
      modal_open(gtk_window))
    return 0;
  std::string report =
      json::serialize(json::object{{"action", button.action}, {"token", button.token}});
  controller.callback(report.c_str());
  return 1;
}
