#pragma once
// What the pages' own window requests mean, for both windows that show
// them: the window operations ("plugin:window|NAME") and the options of
// the file panels ("plugin:dialog|open", "plugin:dialog|save").

#include <optional>
#include <string_view>

#include "core/base/json.h"
#include "platform/web_view/dialogs.h"
#include "platform/web_view/web_window.h"

namespace pages {

// Said to a request from anything but one of our pages in the main window.
inline constexpr std::string_view kNotLauncherPage = "请求不是来自启动器页面";

// Whether NAME is a window operation the pages may send ("close" among them).
bool is_window_operation(std::string_view name);

// Runs the window operation NAME on `window` and answers its value; none
// for "close" (each window decides what a close is) and for unknown names.
std::optional<json::value> run_window_operation(std::string_view name,
                                                platform::web::Window& window);

// The panel a page asks for: its "options" member, each field optional.
platform::web::FilePanel file_panel(const json::value& arguments);

// The page's answer for the paths chosen in an open panel: null for none,
// one path, or the list when the panel allowed several.
json::value open_panel_answer(const std::vector<std::string>& chosen, bool multiple);

}  // namespace pages
