/*
 * Turns the window operation names and dialog options a page sends into calls on a Window, a
 * FilePanel and JSON answers. One table pairs names with functions, and both the check and the run
 * scan it. The name "close" passes the check but yields no value from the run, so a caller has to
 * treat it separately.
 */
#include "pages/page_requests.h"

#include <string>

namespace pages {
namespace {

using platform::web::Window;

struct Operation {
  std::string_view name;
  json::value (*run)(Window&);
};

// Both lookups read this table, so a new row is at once accepted and runnable. In the one-line
// rows the comma makes the window call first and then yields JSON null as the answer.
constexpr Operation kOperations[] = {
    {"hide", [](Window& w) { return w.hide(), json::value(nullptr); }},
    {"show", [](Window& w) { return w.show(), json::value(nullptr); }},
    {"restore", [](Window& w) { return w.unminimize(), json::value(nullptr); }},
    {"maximize", [](Window& w) { return w.maximize(), json::value(nullptr); }},
    {"minimize", [](Window& w) { return w.minimize(), json::value(nullptr); }},
    {"unmaximize", [](Window& w) { return w.unmaximize(), json::value(nullptr); }},
    {"unminimize", [](Window& w) { return w.unminimize(), json::value(nullptr); }},
    {"toggle_maximize",
     [](Window& w) {
       w.is_maximized() ? w.unmaximize() : w.maximize();
       return json::value(nullptr);
     }},
    {"set_focus", [](Window& w) { return w.present(), json::value(nullptr); }},
    {"is_focused", [](Window& w) { return json::value(w.is_focused()); }},
    {"is_maximized", [](Window& w) { return json::value(w.is_maximized()); }},
    {"get_all_windows", [](Window&) { return json::value(json::array{"main"}); }},
};

}  // namespace

bool is_window_operation(std::string_view name) {
  if (name == "close") return true;
  for (const Operation& entry : kOperations)
    if (entry.name == name) return true;
  return false;
}

// No value means nothing ran, which differs from the JSON null that "hide" answers after running.
std::optional<json::value> run_window_operation(std::string_view name, Window& window) {
  for (const Operation& entry : kOperations)
    if (entry.name == name) return entry.run(window);
  return std::nullopt;
}

platform::web::FilePanel file_panel(const json::value& arguments) {
  platform::web::FilePanel panel;
  const json::value* options = json::member(arguments, "options");
  // Named so that the reference `o` stays valid for the whole function; missing or non-object
  // options then read as an object without members.
  json::value empty = json::object();
  const json::value& o = options && options->is_object() ? *options : empty;
  panel.title = json::text_or_empty(o, "title");
  panel.default_path = json::text_or_empty(o, "defaultPath");
  panel.directory = json::bool_member(o, "directory").value_or(false);
  panel.multiple = json::bool_member(o, "multiple").value_or(false);
  panel.language = json::text_or_empty(o, "language");
  if (const json::array* filters = json::array_member(o, "filters")) {
    for (const json::value& item : *filters) {
      // An entry that is no object is dropped, while a filter whose extensions are missing or not
      // text is still added, with an empty list.
      if (!item.is_object()) continue;
      platform::web::FileFilter filter{.name = json::text_or_empty(item, "name"), .extensions = {}};
      if (const json::array* extensions = json::array_member(item, "extensions"))
        for (const json::value& extension : *extensions)
          if (auto text = json::as_text(extension)) filter.extensions.emplace_back(*text);
      panel.filters.push_back(std::move(filter));
    }
  }
  return panel;
}

json::value open_panel_answer(const std::vector<std::string>& chosen, bool multiple) {
  if (chosen.empty()) return nullptr;
  // The flag decides the shape, not the count: one chosen "/a" answers ["/a"] with `multiple` and
  // "/a" without it.
  if (multiple) return json::array(chosen.begin(), chosen.end());
  return json::string(chosen.front());
}

}  // namespace pages
