#pragma once
// The boundary between the core program and its window module.
//
// The window module (GTK and the web view) is opened at run time, so a
// windowless core never maps those libraries. The program keeps the state,
// the command door, the exit sequence and the application's context; the
// module keeps the main loop, the windows, the page scheme and the page
// bridge's own names (window operations, panels, events). This header is
// all the two share; it includes nothing but the standard library.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace legacy::shell {

// The answer to one page call: JSON text, or the error the page's promise
// is rejected with (also JSON text, as the page receives it).
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// What the program answers for the module. Unless said otherwise, each is
// called on the module's main thread.
class Program {
 public:
  virtual ~Program() = default;
  // A page command of window `window` (not a bridge-own "plugin:" name):
  // its name and its payload as JSON text. `reply` is called once, on any
  // thread.
  virtual void invoke(std::string window, std::string command, std::string payload,
                      Reply reply) = 0;
  // The window manager asks to close `window`; true lets it close now.
  virtual bool close_requested(std::string_view window) = 0;
  // The main loop has started; the program may now post work and emit.
  virtual void loop_started() = 0;
};

// One window of the application's window list.
struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
};

// What the program gives the module when it opens it.
struct Options {
  std::vector<WindowSpec> windows;
  // The content security policy of every page.
  std::string content_security_policy;
  // The "plugin:" names window "main" may call; every other one is refused.
  std::vector<std::string> granted;
  // Where the web engine keeps its own data.
  std::string engine_data_dir;
  // The window icon, PNG bytes; empty for none.
  std::string icon_png;
  // The folder whose pictures the pages may show ("/__asset"): the data
  // directory once the setup has found it; none (or empty) shows none.
  // Called on the main thread.
  std::function<std::string()> asset_root;
};

enum class WindowOperation { focus, minimise, restore, create };

// The Touch Bar controller the module carries, over its native windows, as
// its C entries. `update` sets a window's buttons (see touchbar/touch_bar.h);
// the three others read the recorded bar back and press a button through the
// guards, and are filled in test builds only. Main thread only.
struct TouchBarEntries {
  std::int32_t (*update)(void* window, const char* buttons_json,
                         void (*callback)(const char* press_json)) = nullptr;
  const char* (*recorded)(void* window) = nullptr;
  std::int32_t (*press)(void* window, std::int32_t index) = nullptr;
  const char* (*model)(void* window) = nullptr;
};

// A question with two or more answers; `choose` gets the index of the one
// picked, or -1 when the question could not be asked.
struct Question {
  std::string title;
  std::string text;
  std::vector<std::string> answers;
};

// What the module does for the program. Callable from any thread unless
// said otherwise.
class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the main loop until request_exit; answers the code it was given.
  // Called once, on the thread that opened the module.
  virtual int run() = 0;
  virtual void request_exit(int code) = 0;
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // An application event to every page listener, as data; never awaited.
  virtual void emit(std::string event, std::string payload) = 0;
  virtual void window_operation(std::string_view window, WindowOperation operation) = 0;
  // The native window (GtkWindow*), null when `window` is not open. Main
  // thread only.
  virtual void* native_window(std::string_view window) = 0;
  virtual void ask(Question question, std::function<void(int choice)> choose) = 0;
  // A message with one button that acknowledges it.
  virtual void show_message(std::string title, std::string text, std::string button) = 0;
  // The Touch Bar controller's entries; all null where none is linked.
  virtual TouchBarEntries touch_bar() const { return {}; }
};

// The module's one exported function, looked up by this name. Answers null
// (with `error` filled) when no display can be opened or no window made.
using OpenShell = Shell* (*)(Program* program, const Options* options, std::string* error);
inline constexpr const char* kOpenShellSymbol = "kestrove_legacy_shell_open";

}  // namespace legacy::shell
