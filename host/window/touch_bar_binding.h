#pragma once
// The host's side of the Touch Bar: checks and encodes a page's buttons,
// binds the controller library on first use and calls it on the main
// thread; presses come back to one handler.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace window {

inline constexpr std::string_view kCountInvalid = "Touch Bar 按钮数量无效";
inline constexpr std::string_view kTooLong = "Touch Bar 按钮内容过长";
inline constexpr std::string_view kUnavailable = "Touch Bar 暂时不可用";
inline constexpr std::size_t kMaxButtons = 5;
inline constexpr std::size_t kMaxLabelChars = 24;
inline constexpr std::size_t kMaxTokenBytes = 180;

struct Button {
  std::string Action;
  std::string Label;
  bool Enabled = false;
  bool Primary = false;
  std::string Token;
};

// The page's "buttons" value as buttons; the reader's sentence when a
// member has the wrong type.
Result<std::vector<Button>> buttons_from(const json::value& value);

// The library file to bind; set once at start (the host's own folder).
void set_library_path(std::string path);

// Sets the buttons of the window that `native_window` answers on the main
// thread (null once the window is gone).
Result<> Update(const std::function<void*()>& native_window, const std::vector<Button>& buttons);

// The press handler, called on the main thread with action and token.
void OnPress(std::function<void(std::string action, std::string token)> handler);

// The bound library's own entries, for tests of the press path; null when
// the library is not bound.
void* bound_library();

}  // namespace window
