#pragma once
// The legacy window's Touch Bar buttons: the strict reader of the page's
// buttons, the checks and the list text handed to the controller, and which
// presses coming back from it become a "touch-bar-action" event.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace accounts::touch_bar {

inline constexpr std::string_view kNotThisWindow = "此窗口不提供 Touch Bar。";
inline constexpr std::string_view kCountInvalid = "Touch Bar 最多显示五个快捷操作。";
inline constexpr std::string_view kButtonInvalid = "Touch Bar 按钮名称无效。";
inline constexpr std::string_view kStateInvalid = "Touch Bar 状态无效。";
inline constexpr std::string_view kCannotInitialize = "Touch Bar 暂时无法初始化。";
inline constexpr std::string_view kWindowClosed = "窗口已关闭。";
inline constexpr std::string_view kPressEvent = "touch-bar-action";
inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::size_t kMaxButtons = 5;
inline constexpr std::size_t kMaxLabelChars = 24;
inline constexpr std::size_t kMaxTokenBytes = 4096;

// The 26 action names, in their order of declaration.
inline constexpr std::array<std::string_view, 26> kActions{"ai",
                                                           "instances",
                                                           "downloads",
                                                           "multiplayer",
                                                           "settings",
                                                           "themes",
                                                           "import",
                                                           "install",
                                                           "launch",
                                                           "save-settings",
                                                           "cloud",
                                                           "skins",
                                                           "accounts",
                                                           "version-group",
                                                           "version-prev",
                                                           "version-next",
                                                           "loader-next",
                                                           "version-install",
                                                           "choice-prev",
                                                           "choice-next",
                                                           "choice-launch",
                                                           "dialog-close",
                                                           "task-show",
                                                           "task-hide",
                                                           "task-cancel",
                                                           "installed-launch"};

struct Button {
  std::string action;  // one of kActions
  std::string label;
  bool enabled = false;
  bool primary = false;
  std::string token;
};

// One button: an object with "action", "label", "enabled" and "primary"
// and an optional "token", or an array of those values in that order. The
// error is the reader's detail (a missing, unknown or repeated member, a
// value of the wrong kind, an action outside the 26).
Result<Button> read_button(const json::value& value);
Result<std::vector<Button>> read_buttons(const json::value& value);
// The same from text, read strictly (a repeated member is refused there).
Result<std::vector<Button>> read_buttons(std::string_view text);

// The command's checks in order, for the window labelled `window_label`,
// and the list text for the controller: compact, each button's members in
// the order "action", "label", "enabled", "primary", "token".
Result<std::string> checked_list(std::string_view window_label, const std::vector<Button>& buttons);

// What a press callback must know of the program.
struct PressState {
  bool app_set = false;      // the application handle has been stored
  bool exiting = false;      // the exit sequence has begun
  bool main_window = false;  // a window labelled "main" exists
};

// The payload of the "touch-bar-action" event for the controller's press
// message, or nothing when the press is dropped.
std::optional<json::value> press_payload(const char* message, const PressState& state);

}  // namespace accounts::touch_bar
