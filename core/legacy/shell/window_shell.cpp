// The legacy window module: the main loop, the windows of the program's
// list, the pages served on our scheme, and the bridge's own "plugin:"
// names. Everything the program decides goes to its Program.

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/legacy/shell/shell_interface.h"
#include "pages/page_requests.h"
#include "pages/page_set.h"
#include "platform/open_url.h"
#include "platform/web_view/dialogs.h"
#include "platform/web_view/launcher_url.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/page_scheme.h"
#include "platform/web_view/page_scripts.h"
#include "platform/web_view/web_window.h"
#include "touchbar/touch_bar.h"

namespace legacy::shell {
namespace {

namespace web = platform::web;

// Runs the GTK main loop and the web windows, and passes what the pages ask for on to the program.
// A page call arrives in on_message, which checks where it came from and then either answers a
// bridge name itself or hands the command to the Program, whose answer goes back through the same
// reply. Events go the other way, through emit and send, into the pages' receive function. The
// window map belongs to the main thread, so calls that may come from elsewhere post their work to
// the loop. Windows are made first, the program sets itself up next, and the pages load last.
constexpr std::string_view kMainWindow = "main";
// Sent both for a bridge name that the program did not grant and for a granted one that no branch
// here handles.
constexpr std::string_view kNotPermitted = "此命令不允许从启动器页面调用";
constexpr std::string_view kBadMessage = "Invalid or missing argument: command";

// A rejection as the page receives it: the sentence of a JSON string, else
// the error's JSON text as it stands.
std::string rejection_text(const std::string& error) {
  // A JSON string loses its quotes, so "busy" with quotes reaches the page as plain busy. An
  // object, or text that is not JSON at all, passes through unchanged.
  auto parsed = base::parse_tolerant(error);
  if (parsed && parsed->is_string()) return std::string(parsed->as_string());
  return error;
}

// Holds the windows and the program's options for the life of the module. The program is kept as a
// bare pointer, so it must outlive this object.
class WindowShell final : public Shell {
 public:
  WindowShell(Program* program, Options options) : program_(program), options_(std::move(options)) {
    // The bridge script is copied once here and given to each window as its preload script. If it
    // is not among the embedded scripts, bridge_ stays empty.
    auto scripts = web::page_scripts();
    if (const auto* bridge = platform::find_embedded(scripts, "bridge.js"))
      bridge_ = std::string(bridge->bytes);
  }

  int run() override {
    // The start is posted before the loop begins, so it becomes work of the loop itself and
    // loop_started is called with the loop already running.
    web::post([this] { start(); });
    web::run();
    // The windows are destroyed here, on the main thread and before the caller gets the code,
    // rather than whenever the shell itself is deleted.
    windows_.clear();
    return exit_code_;
  }

  // The first request ends the loop with its code; later ones change nothing.
  void request_exit(int code) override {
    // The exchange lets exactly one caller through, even when two threads ask at once. After
    // request_exit(0), a later request_exit(1) still ends with 0.
    if (exiting_.exchange(true)) return;
    exit_code_ = code;
    web::quit();
  }

  void post(std::function<void()> work) override { web::post(std::move(work)); }

  bool on_main_thread() const override { return web::on_main_thread(); }

  void emit(std::string event, std::string payload) override {
    // The payload is parsed and put into the message as a value, so the page gets data and not a
    // string of JSON. Text that does not parse becomes null, and the event is still sent.
    auto value = base::parse_tolerant(payload);
    std::string message = json::compact(json::object{
        {"event", event}, {"payload", value ? std::move(*value) : json::value(nullptr)}});
    // The message is built on the caller's thread, but the windows are walked in posted work
    // because the map belongs to the main thread. A window opened before that work runs gets the
    // event too.
    web::post([this, message = std::move(message)] {
      for (auto& [label, window] : windows_)
        window->call_page("__quonReceive", {"core:event", message});
    });
  }

  void window_operation(std::string_view window, WindowOperation operation) override {
    // The label is copied because the caller's view may be gone when the work runs. The window is
    // looked up only then, so one closed in the meantime is simply not found.
    web::post([this, label = std::string(window), operation] {
      web::Window* open = find(label);
      switch (operation) {
        case WindowOperation::create:
          if (open) return open->present();
          if (const WindowSpec* spec = spec_of(label)) {
            // A window made here missed the loading done in start, so it gets its page at once. A
            // label that is not in the program's list does nothing.
            if (web::Window* made = create(*spec)) {
              made->load(std::string(web::kPageOrigin));
              made->present();
            }
          }
          return;
        case WindowOperation::focus:
          if (open) open->present();
          return;
        case WindowOperation::minimise:
          if (open) open->minimize();
          return;
        case WindowOperation::restore:
          if (!open) return;
          // A restored window may be hidden, minimised or just behind others, so all three steps
          // are taken.
          open->show();
          open->unminimize();
          open->present();
          return;
      }
    });
  }

  void* native_window(std::string_view window) override {
    // The handle belongs to the window in the map and is good only until that window is closed.
    // Callers should ask again rather than keep it.
    web::Window* open = find(window);
    return open ? open->native_handle() : nullptr;
  }

  TouchBarEntries touch_bar() const override {
    TouchBarEntries entries;
    entries.update = kestrove_touch_bar_update;
#ifdef KESTROVE_TESTING
    entries.recorded = kestrove_touch_bar_recorded;
    entries.press = kestrove_touch_bar_press;
    entries.model = kestrove_touch_bar_model;
#endif
    return entries;
  }

  void ask(Question question, std::function<void(int choice)> choose) override {
    web::post([this, question = std::move(question), choose = std::move(choose)] {
      // The text's first line is the question, the rest its detail.
      std::size_t line = question.text.find('\n');
      // For "Quit?\nA game is running." the message is "Quit?" and the detail is the second line.
      // Without a line break the detail is empty and the whole text is the message, since substr
      // then takes everything.
      std::string detail =
          line == std::string::npos ? std::string() : question.text.substr(line + 1);
      // The choice is passed on after the dialog has answered, still on the main thread. When
      // window main is not open, find gives null and the question has no parent window.
      int choice = web::show_message(find(kMainWindow), {.kind = web::MessageKind::question,
                                                         .title = question.title,
                                                         .message = question.text.substr(0, line),
                                                         .detail = std::move(detail),
                                                         .buttons = question.answers});
      choose(choice);
    });
  }

  void show_message(std::string title, std::string text, std::string button) override {
    web::post([this, title = std::move(title), text = std::move(text), button = std::move(button)] {
      web::show_message(find(kMainWindow), {.kind = web::MessageKind::error,
                                            .title = title,
                                            .message = title,
                                            .detail = text,
                                            .buttons = {button}});
    });
  }

 private:
  // The windows created at start, then the program's setup; the pages load
  // only once the setup has let the application run.
  void start() {
    // Windows marked as not visible are left out here. They are made later, when the program asks
    // for the create operation.
    for (const WindowSpec& spec : options_.windows)
      if (spec.visible) create(spec);
    program_->loop_started();
    // The program may have called request_exit during its setup. The loop is then about to end,
    // and loading pages would only start calls into a program that is leaving.
    if (exiting_) return;
    for (auto& [label, window] : windows_) window->load(std::string(web::kPageOrigin));
  }

  const WindowSpec* spec_of(std::string_view label) const {
    auto found = std::ranges::find(options_.windows, label, &WindowSpec::label);
    return found == options_.windows.end() ? nullptr : &*found;
  }

  web::Window* find(std::string_view label) {
    auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second.get();
  }

  web::Window* create(const WindowSpec& spec) {
    // The handlers below keep a copy of the label rather than a pointer to the window, and look
    // the window up on each call. A late signal for a closed window then finds nothing instead of
    // a dangling pointer.
    std::string label = spec.label;
    web::WindowOptions options{
        .title = spec.title,
        .width = spec.width,
        .height = spec.height,
        .min_width = spec.min_width,
        .min_height = spec.min_height,
        .frameless = true,
        .transparent = true,
        .background = "#f3f5f8",
        .preload_script = bridge_,
        .scheme = "quon",
        .scheme_handler =
            [this](const std::string& uri) {
              // The folder is asked for at each request, because the program knows it only after
              // its setup. Until then the root is empty and no pictures are shown.
              std::string root = options_.asset_root ? options_.asset_root() : std::string();
              return web::serve_page_request(uri, root, pages::page_set(),
                                             options_.content_security_policy);
            },
        .data_dir = options_.engine_data_dir,
    };
    web::WindowHandlers handlers{
        .on_message =
            [this, label](std::string text, web::Reply reply) {
              on_message(label, std::move(text), std::move(reply));
            },
        .on_drag =
            [this, label] {
              web::Window* window = find(label);
              // Dragging moves the window only while it shows one of the launcher's pages, so
              // other content cannot move it.
              if (window && web::is_launcher_page(window->uri())) window->begin_move();
            },
        .on_close_request =
            [this, label] {
              // The answer false keeps GTK from destroying the window. If the program agrees,
              // close() removes it from the map, and that is what ends it.
              close(label);
              // The window goes through close(), never under GTK's hands.
              return false;
            },
        .on_focus =
            [this, label](bool focused) {
              send(label, focused ? "window-focus" : "window-blur", json::value(focused));
            },
        .on_resize =
            [this, label](int width, int height) {
              send(label, "window-resize", json::object{{"width", width}, {"height", height}});
            },
        .on_file_drop =
            [this, label](std::vector<std::string> paths, int x, int y) {
              send(label, "window-file-drop",
                   json::object{{"paths", json::array(paths.begin(), paths.end())},
                                {"position", json::object{{"x", x}, {"y", y}}}});
            },
        .allow_navigation = [](const std::string& uri) { return web::is_launcher_page(uri); },
        .on_new_window =
            [](const std::string& uri, bool user_initiated) {
              // No second window is opened here. The address goes to the browser only when the
              // user caused the request and the address is of a kind meant for it; anything else
              // is dropped.
              if (user_initiated && web::opens_in_browser(uri)) platform::open_url(uri);
            },
        .on_document_ready = {},
    };
    // The error is printed and null returned, so a window that cannot be made does not end the
    // program. The window enters the map only after it exists, and a window already there under
    // the same label would be replaced.
    auto made = web::Window::create(std::move(options), std::move(handlers));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      return nullptr;
    }
    if (!options_.icon_png.empty()) (*made)->set_icon_png(options_.icon_png);
    if (auto* native = static_cast<GtkWindow*>((*made)->native_handle()))
      gtk_window_set_resizable(native, spec.resizable);
    web::Window* window = made->get();
    windows_[label] = std::move(*made);
    return window;
  }

  void close(const std::string& label) {
    // The program may refuse, for instance while it asks the player about quitting, and the window
    // then stays as it is.
    if (!program_->close_requested(label)) return;
    // Not from inside the window's own signal.
    web::post([this, label] { windows_.erase(label); });
  }

  void send(const std::string& label, std::string_view event, json::value payload) {
    std::string message =
        json::compact(json::object{{"event", event}, {"payload", std::move(payload)}});
    // Posted even when already on the main thread, so a page is not called from inside the signal
    // that caused the event.
    web::post([this, label, message = std::move(message)] {
      if (web::Window* window = find(label))
        window->call_page("__quonReceive", {"core:event", message});
    });
  }

  // Page calls come only from window "main" showing one of our pages.
  void on_message(const std::string& label, std::string text, web::Reply reply) {
    // The address is checked at each call, because a window's page can change after it was opened.
    // A refused call is still answered, so the page's promise does not hang.
    web::Window* window = find(label);
    if (label != kMainWindow || !window || !web::is_launcher_page(window->uri()))
      return reply(std::unexpected(std::string(pages::kNotLauncherPage)));
    auto message = base::parse(text);
    const json::array* params = message ? json::array_member(*message, "params") : nullptr;
    auto method = message ? json::text_member(*message, "method") : std::nullopt;
    // A valid call looks like {"method":"LegacyHost.Invoke","params":["name",{}]}. The order of
    // the tests matters: the first parameter is read only after the list is known to exist and to
    // hold something.
    if (!method || *method != "LegacyHost.Invoke" || !params || params->empty() ||
        !(*params)[0].is_string())
      return reply(std::unexpected(std::string(kBadMessage)));
    std::string command((*params)[0].as_string());
    // The payload may be left out. A missing one and one that is not an object both become an
    // empty object, so the program can rely on getting an object.
    json::value arguments = params->size() > 1 ? (*params)[1] : json::value(json::object());
    if (!arguments.is_object()) arguments = json::object();
    // Bridge names are split off before the program is asked, so Program::invoke does not see a
    // name that starts with "plugin:".
    if (command.starts_with("plugin:")) return plugin(*window, label, command, arguments, reply);
    program_->invoke(label, std::move(command), json::compact(arguments),
                     [reply = std::move(reply)](std::expected<std::string, std::string> answer) {
                       if (answer)
                         reply(std::move(*answer));
                       else
                         reply(std::unexpected(rejection_text(answer.error())));
                     });
  }

  bool granted(std::string_view command) const {
    // Names are compared whole, so a grant for one window operation does not cover another.
    return std::ranges::find(options_.granted, command) != options_.granted.end();
  }

  // The bridge's own names, as far as the program grants them.
  void plugin(web::Window& window, const std::string& label, const std::string& command,
              const json::value& arguments, const web::Reply& reply) {
    // The grant is checked before the name is looked at, so each branch below can take it as
    // given.
    if (!granted(command)) return reply(std::unexpected(std::string(kNotPermitted)));
    constexpr std::string_view kWindow = "plugin:window|";
    if (command.starts_with(kWindow)) {
      std::string operation = command.substr(kWindow.size());
      // Close is handled here and not with the other operations because the program has to be
      // asked first. The reply is "null" even when the program keeps the window open.
      if (operation == "close") {
        close(label);
        return reply("null");
      }
      // An operation unknown to run_window_operation gives no answer and is refused like a name
      // that was not granted.
      if (auto answer = pages::run_window_operation(operation, window))
        return reply(json::compact(*answer));
      return reply(std::unexpected(std::string(kNotPermitted)));
    }
    if (command == "plugin:dialog|open") {
      web::FilePanel panel = pages::file_panel(arguments);
      auto chosen = web::open_panel(&window, panel);
      if (!chosen) return reply(std::unexpected(chosen.error().text()));
      // Whether several files may be chosen also decides the shape of the answer, so the flag from
      // the request is passed along.
      return reply(json::compact(pages::open_panel_answer(*chosen, panel.multiple)));
    }
    if (command == "plugin:dialog|save") {
      auto chosen = web::save_panel(&window, pages::file_panel(arguments));
      if (!chosen) return reply(std::unexpected(chosen.error().text()));
      // There are three outcomes: an error rejects the call, a chosen path is sent as a JSON
      // string, and a panel left without a choice answers null.
      return reply(*chosen ? json::quoted(**chosen) : std::string("null"));
    }
    reply(std::unexpected(std::string(kNotPermitted)));
  }

  Program* program_;
  Options options_;
  std::string bridge_;
  std::map<std::string, std::unique_ptr<web::Window>, std::less<>> windows_;  // main thread only
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
};

}  // namespace
}  // namespace legacy::shell

// The name must stay equal to kOpenShellSymbol, by which the program looks the function up. C
// linkage and default visibility keep it findable under exactly that name.
extern "C" __attribute__((visibility("default"))) legacy::shell::Shell* kestrove_legacy_shell_open(
    legacy::shell::Program* program, const legacy::shell::Options* options, std::string* error) {
  if (!program || !options) {
    if (error) *error = "no program";
    return nullptr;
  }
  // GTK must be ready before any window is made, so without a display the function ends here and
  // no shell is created.
  if (!platform::web::init()) {
    if (error) *error = "no display";
    return nullptr;
  }
  // The options are copied, so the caller's may go after this call, while the program is only
  // pointed to. The shell is made with new and is the caller's to delete.
  return new legacy::shell::WindowShell(program, *options);
}
