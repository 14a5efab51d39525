/*
 * Turns a page's buttons into JSON and passes it to a C function looked up in a shared library.
 * Update checks count and lengths first, then bind loads the library or reuses the earlier result,
 * and the call itself goes through run_on_main. Presses return through on_press, which parses the
 * library's JSON and calls the handler stored by OnPress. set_library_path has to come before the
 * first Update, since an empty path is refused.
 */
#include "host/window/touch_bar_binding.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "platform/web_view/main_thread.h"

namespace window {
namespace {

using UpdateEntry = std::int32_t (*)(void*, const char*, void (*)(const char*));

// The mutex guards the other three fields. library and update are set together or are both null,
// so a failed bind leaves nothing half made and the next Update tries again.
struct Binding {
  std::mutex mutex;
  std::string path;
  void* library = nullptr;
  UpdateEntry update = nullptr;
};

Binding& binding() {
  static Binding instance;
  return instance;
}

// Guards press_handler alone, apart from the binding's mutex, so a press does not wait for a
// library being loaded.
std::shared_mutex handler_lock;
std::function<void(std::string, std::string)> press_handler;

void on_press(const char* text) {
  // Building a string from a null pointer is undefined, so null becomes empty text first.
  std::string copy = text ? text : "";
  auto report = base::parse(copy);
  if (!report || !report->is_object()) return;
  const json::object& fields = report->as_object();
  const json::value* action = fields.if_contains("action");
  const json::value* token = fields.if_contains("token");
  if (!action || !action->is_string() || !token || !token->is_string()) return;
  std::function<void(std::string, std::string)> handler;
  {
    // The handler is copied under the lock and called after its release, so a handler may itself
    // call OnPress without deadlock.
    std::shared_lock lock(handler_lock);
    handler = press_handler;
  }
  if (handler) handler(std::string(action->as_string()), std::string(token->as_string()));
}

Result<UpdateEntry> bind() {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (b.update) return b.update;
  // An empty name would bind the program itself.
  if (b.path.empty()) return fail("libkestrove_touchbar.so: no library path set");
  // Clears any older loader error, so the message read below belongs to this load.
  dlerror();
  void* library = ::dlopen(b.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return fail(why ? why : "Touch Bar library could not be loaded");
  }
  void* entry = ::dlsym(library, "kestrove_touch_bar_update");
  if (!entry) {
    // Copied first: closing the library frees the loader's message.
    const char* why = dlerror();
    std::string message = why ? why : "kestrove_touch_bar_update not found";
    ::dlclose(library);
    return fail(std::move(message));
  }
  b.library = library;
  b.update = reinterpret_cast<UpdateEntry>(entry);
  return b.update;
}

// Followed by the name of the field.
constexpr std::string_view kFieldInvalid = "Touch Bar 按钮字段无效：";

Result<std::string> text_member(const json::object& button, std::string_view key) {
  const json::value* value = button.if_contains(key);
  // A missing or null member reads as empty; another type is an error that names the key.
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return fail(std::string(kFieldInvalid) + std::string(key));
  return std::string(value->as_string());
}

Result<bool> bool_member(const json::object& button, std::string_view key) {
  const json::value* value = button.if_contains(key);
  if (!value || value->is_null()) return false;
  if (!value->is_bool()) return fail(std::string(kFieldInvalid) + std::string(key));
  return value->as_bool();
}

}  // namespace

Result<std::vector<Button>> buttons_from(const json::value& value) {
  if (value.is_null()) return std::vector<Button>{};
  if (!value.is_array()) return fail(std::string(kFieldInvalid) + "buttons");
  std::vector<Button> buttons;
  for (const json::value& item : value.as_array()) {
    if (!item.is_object()) return fail(std::string(kFieldInvalid) + "buttons");
    const json::object& fields = item.as_object();
    Button button;
    KS_TRY_ASSIGN(button.Action, text_member(fields, "action"));
    KS_TRY_ASSIGN(button.Label, text_member(fields, "label"));
    KS_TRY_ASSIGN(button.Enabled, bool_member(fields, "enabled"));
    KS_TRY_ASSIGN(button.Primary, bool_member(fields, "primary"));
    KS_TRY_ASSIGN(button.Token, text_member(fields, "token"));
    buttons.push_back(std::move(button));
  }
  return buttons;
}

void set_library_path(std::string path) {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  // Setting the same path again keeps the loaded library and its entry.
  if (b.path == path) return;
  // A binding made from another file is dropped; the next update binds anew.
  if (b.library) ::dlclose(b.library);
  b.library = nullptr;
  b.update = nullptr;
  b.path = std::move(path);
}

Result<> Update(const std::function<void*()>& native_window, const std::vector<Button>& buttons) {
  if (buttons.empty() || buttons.size() > kMaxButtons) return fail(std::string(kCountInvalid));
  // The two limits use different units: labels are measured by utf8::length, tokens in bytes, so a
  // token of 180 bytes passes and one of 181 does not.
  for (const Button& button : buttons)
    if (base::utf8::length(button.Label) > kMaxLabelChars || button.Token.size() > kMaxTokenBytes)
      return fail(std::string(kTooLong));
  KS_TRY_ASSIGN(UpdateEntry update, bind());

  json::array list;
  for (const Button& button : buttons)
    list.push_back(json::object{{"action", button.Action},
                                {"label", button.Label},
                                {"enabled", button.Enabled},
                                {"primary", button.Primary},
                                {"token", button.Token}});
  std::string text = json::compact_ordered(list);
  // Stays 0 when native_window answers null, so a closed window ends in kUnavailable, as does an
  // answer other than 1.
  std::int32_t applied = 0;
  platform::web::run_on_main([&] {
    void* window = native_window();
    if (window) applied = update(window, text.c_str(), on_press);
  });
  if (applied != 1) return fail(std::string(kUnavailable));
  return {};
}

void OnPress(std::function<void(std::string, std::string)> handler) {
  std::unique_lock lock(handler_lock);
  press_handler = std::move(handler);
}

void* bound_library() {
  std::lock_guard lock(binding().mutex);
  return binding().library;
}

}  // namespace window
