#pragma once
// One top-level window holding one web view, as the desktop host needs it:
// frameless and transparent modes, a script given to the main frame before
// any page script, a private URL scheme served by our handler, messages from
// the page that are answered with a reply, events delivered to the page as
// data (both as text, through our module in the web process), and the
// window's own events. Everything here runs on the main
// thread (see main_thread.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::web {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Called on the main thread with the request's full URI.
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool frameless = false;
  bool transparent = false;
  // "#rrggbb"
  std::string background = "#ffffff";
  // Runs at document start in the main frame only.
  std::string preload_script;
  // The private scheme and its handler.
  std::string scheme;
  SchemeHandler scheme_handler;
  // Where the engine keeps its own data (cookies, caches, local storage).
  std::string data_dir;
  // The window first shows once its first page has loaded (at most two
  // seconds later), not before it has anything to draw.
  bool show_when_loaded = false;
};

// The answer to one page message: JSON text on success, else the sentence
// the page's promise is rejected with (the caller's words, not a failure of
// this layer).
using Reply = std::function<void(std::expected<std::string, std::string>)>;

struct WindowHandlers {
  // A message on the "quon" channel: its JSON text and the reply.
  std::function<void(std::string json, Reply reply)> on_message;
  // A primary press in a drag region, reported by the page script.
  std::function<void()> on_drag;
  // true lets the window close.
  std::function<bool()> on_close_request;
  std::function<void(bool focused)> on_focus;
  std::function<void(int width, int height)> on_resize;
  std::function<void(std::vector<std::string> paths, int x, int y)> on_file_drop;
  // false cancels the navigation.
  std::function<bool(const std::string& uri)> allow_navigation;
  // A request to open a new window, which is never opened here.
  std::function<void(const std::string& uri, bool user_initiated)> on_new_window;
  // The document of a load is ready.
  std::function<void()> on_document_ready;
};

class Window {
 public:
  // Fails when the web view cannot be made, or when the web process module
  // that carries the page's messages is missing from its folder beside this
  // code (see web_process/page_bridge.cpp).
  static Expected<std::unique_ptr<Window>> create(WindowOptions options, WindowHandlers handlers);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void load(const std::string& uri);
  // The page's current URI; empty when none is shown.
  std::string uri() const;

  void show();
  void hide();
  // Shows, raises and focuses.
  void present();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  bool is_maximized() const;
  bool is_focused() const;
  // Starts a window move at the pointer, as a title bar press would.
  void begin_move();
  std::pair<int, int> size() const;
  void set_icon_png(const std::string& png);
  // The GtkWindow, for native libraries that take the window.
  void* native_handle() const;
  // The Window whose GtkWindow `native` is; null for any other (for tests
  // that drive the page of a window another library made).
  static Window* of(void* native);

  // Calls `function` on the page's window object with text arguments; the
  // arguments travel as data, never as script text.
  void call_page(const std::string& function, std::vector<std::string> arguments);
  // Runs `body` in the page as the body of an async function and answers
  // the JSON of what it returns (for tests that drive the page).
  void evaluate(const std::string& script, std::function<void(Expected<std::string>)> done);
  // A PNG picture of the visible page.
  void capture(std::function<void(Expected<std::string>)> done);

  struct Parts;

 private:
  explicit Window(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::web
