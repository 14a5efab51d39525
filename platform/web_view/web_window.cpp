/*
 * Opens a GTK window around one WebKit view and carries events between its page and the host's
 * handlers. Window::create builds the context, the view and the window in that order and gives the
 * address of Parts to the signal handlers, which call the host back through WindowHandlers. Page
 * messages arrive in on_user_message and are answered through a reply function, while call_page
 * sends calls the other way. All of it belongs on the main thread; a reply to the page is the one
 * step moved there when it starts elsewhere. The destructor cuts the timer and the signals before
 * Parts goes.
 */
#include "platform/web_view/web_window.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <link.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string_view>

#include "platform/own_executable.h"
#include "platform/web_view/main_thread.h"

namespace platform::web {
namespace {

// The messages of the pages' bridge, as the web process module
// (web_process/page_bridge.cpp) sends and takes them.
constexpr const char* kChannel = "quon";          // "s", answered "(bs)"
constexpr const char* kDragChannel = "quonDrag";  // no parameters
constexpr const char* kCallChannel = "quonCall";  // "(sas)"
// The Window a GtkWindow of ours belongs to.
constexpr const char* kWindowKey = "kestrove-window";

// The engine's processes give back what they can (caches, collected
// script memory) once they use more than these shares of a small budget,
// checked every few seconds; they are never ended for their size.
constexpr guint kMemoryLimitMb = 128;
// Of the 128 MB limit, 0.4 is 51.2 MB, where memory starts to be given back, and 0.6 is 76.8 MB,
// where this gets stricter. The first share must stay below the second.
constexpr double kConservativeShare = 0.4;
constexpr double kStrictShare = 0.6;
constexpr double kPollSeconds = 5.0;
// How long after a load its page has usually settled.
constexpr unsigned kSettledMs = 2000;

// The result belongs to the caller: create() frees it after handing it to both the data managers
// and the context.
WebKitMemoryPressureSettings* memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  // Zero switches off the ending of a process for its size.
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollSeconds);
  return settings;
}

// Drops one reference, so a GObjectPtr may hold only an object whose reference belongs to this
// code, not one borrowed from a getter.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// Takes over `error` and frees it, which is why the message is copied first. A null error gives
// "unknown error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The scheme handler of every window of this process; the engine has one
// registration per scheme and context.
struct SchemeSlot {
  // serve_scheme calls this without testing it, so a window with a scheme needs a handler: an
  // empty std::function throws when called.
  SchemeHandler handler;
};

// Runs the handler to its end on the calling thread, then wraps its answer in a memory stream for
// the engine.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  SchemeResponse answer = slot->handler(webkit_uri_scheme_request_get_uri(request));
  gsize length = answer.body.size();
  // g_bytes_new copies the body, because `answer` ends with this call while the engine may still
  // be reading the stream.
  GBytes* bytes = g_bytes_new(answer.body.data(), length);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps both values when a name comes twice; replacing would keep the last alone.
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The folder of the web process module: KESTROVE_WEB_PROCESS_FOLDER beside
// the program or library this code is part of (the host program, the core's
// window module), where the build puts it. The engine loads every library
// in it, so it holds our module alone.
Expected<std::string> web_process_folder() {
  Dl_info info{};
  link_map* map = nullptr;
  // RTLD_DL_LINKMAP makes dladdr1 give the loader's entry for the object that holds this function,
  // be it the program or a shared library.
  if (!::dladdr1(reinterpret_cast<void*>(&web_process_folder), &info,
                 reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
      !map)
    return failure("the folder of the window's code could not be found");
  std::filesystem::path code;
  // The loader leaves the main program's name empty, so in that case the path comes from
  // own_executable().
  if (map->l_name && map->l_name[0] != '\0') {
    code = map->l_name;
  } else {
    auto program = own_executable();
    if (!program) return std::unexpected(program.error());
    code = *program;
  }
  std::error_code error;
  // Links are resolved before the file name is cut off, so the folder is sought beside the real
  // file. Code at /opt/a/bin/host gives /opt/a/bin/ followed by KESTROVE_WEB_PROCESS_FOLDER.
  std::filesystem::path folder =
      std::filesystem::weakly_canonical(std::filesystem::absolute(code, error), error)
          .parent_path() /
      KESTROVE_WEB_PROCESS_FOLDER;
  // Checked here so that a missing module makes create() fail with a sentence; otherwise a window
  // would open whose page has no bridge.
  if (error || !std::filesystem::is_regular_file(folder / KESTROVE_WEB_PROCESS_MODULE, error))
    return failure("the web process module " KESTROVE_WEB_PROCESS_MODULE " is missing from " +
                   folder.string());
  return folder.string();
}

}  // namespace

// The signal handlers and the show timer hold this object's bare address, so it must stay in one
// place on the heap from create() until the destructor has cut them off.
struct Window::Parts {
  WindowOptions options;
  WindowHandlers handlers;
  GtkWidget* window = nullptr;
  // Owned by `window` as its child: it goes with gtk_widget_destroy and is not released by itself.
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  // The context keeps the slot's bare address as callback data, so the slot may go only after the
  // destructor has dropped the context.
  std::unique_ptr<SchemeSlot> scheme;
  // The state last told to on_focus; is_focused() asks GTK for the live one.
  bool focused = false;
  // The size last told to on_resize, 0 by 0 until the first report.
  int last_width = 0;
  int last_height = 0;
  // The window first shows once its page has loaded (see show_first).
  bool shown = false;
  // Source id of the first-show limit; 0 means that no timer is running. It has to be cleared
  // whenever the source ends, since an ended id must not be removed again.
  guint show_timer = 0;
};

namespace {

Window::Parts* parts_of(gpointer data) {
  return static_cast<Window::Parts*>(data);
}

// Text as a message may carry it: valid UTF-8, anything else replaced.
GVariant* text_variant(const std::string& text) {
  // c_str() would cut "a\0b" down to "a". Such text takes the second path, where g_utf8_make_valid
  // puts U+FFFD in place of the zero byte and keeps the "b".
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
      text.find('\0') == std::string::npos)
    return g_variant_new_string(text.c_str());
  GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return g_variant_new_string(valid.get());
}

// Sends the pair by which page_bridge.cpp settles the page's promise: true resolves it with the
// text, false rejects it with the sentence. The inner variant is floating and g_variant_new takes
// it over, so nothing is freed here.
void answer(WebKitUserMessage* message, bool ok, const std::string& text) {
  GVariant* parameters = g_variant_new("(b@s)", ok, text_variant(text));
  webkit_user_message_send_reply(message, webkit_user_message_new(kChannel, parameters));
}

// Messages from the page of this view, sent by the web process module: the
// page's JSON text and its answer as text, so that this process never holds
// a script value. Anything else is refused.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* parts = parts_of(data);
  if (view != parts->view) return FALSE;
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, kDragChannel) == 0) {
    // A drag has no parameters and gets no answer. FALSE tells the engine that the message was not
    // handled.
    if (parameters) return FALSE;
    if (parts->handlers.on_drag) parts->handlers.on_drag();
    return TRUE;
  }
  if (g_strcmp0(name, kChannel) != 0) return FALSE;
  // From here on a refusal is sent as an answer, so that the page's promise rejects with these
  // words and not with the engine's own error.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    answer(message, false, "invalid message");
    return TRUE;
  }
  if (!parts->handlers.on_message) {
    answer(message, false, "no handler");
    return TRUE;
  }
  std::string text = g_variant_get_string(parameters, nullptr);
  // This reference keeps the message alive after the signal has returned, until `finish` drops it.
  // The host must therefore call the reply exactly once: with no call the message is never
  // released, and a second call would use a reference already given up.
  g_object_ref(message);
  // The reply may come from any thread; it is handed to the page on ours.
  parts->handlers.on_message(
      std::move(text), [message](std::expected<std::string, std::string> reply) {
        auto finish = [message, reply = std::move(reply)] {
          answer(message, reply.has_value(), reply ? *reply : reply.error());
          g_object_unref(message);
        };
        // On the main thread the answer goes out at once, even while on_message is still running;
        // from another thread it is queued for the main loop.
        if (on_main_thread()) {
          finish();
          return;
        }
        // GLib passes on a single bare pointer, so the work moves to the heap. The callback below
        // takes it into a unique_ptr, which deletes it after its one run.
        auto* work = new std::function<void()>(std::move(finish));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
              (*job)();
              return G_SOURCE_REMOVE;
            },
            work, nullptr);
      });
  return TRUE;
}

// TRUE tells the engine that the decision was made here; FALSE leaves it to the engine's default,
// as for the decision types not tested below.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* parts = parts_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool user = webkit_navigation_action_is_user_gesture(action);
    // The engine opens no window of its own: the request is dropped in every case, and the host
    // learns the address and whether a user's gesture caused it.
    webkit_policy_decision_ignore(decision);
    if (parts->handlers.on_new_window && uri) parts->handlers.on_new_window(uri, user);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // With no handler the navigation goes on. A missing address is put to the host as an empty
    // string, so the host still decides.
    if (parts->handlers.allow_navigation && !parts->handlers.allow_navigation(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // Reached for window.open when the policy above did not see it.
  auto* parts = parts_of(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (parts->handlers.on_new_window && uri)
    parts->handlers.on_new_window(uri, webkit_navigation_action_is_user_gesture(action));
  // Null means that no new view is made, so window.open gives the page no window.
  return nullptr;
}

// The window shows when its page has loaded, or after kFirstShowLimitMs
// whatever the page does. Shown earlier, its first draw comes before the
// web process has anything to draw: the engine then holds the main thread
// up to half a second waiting for a picture, while the web process waits
// for the page's own files, which this same main thread serves, and the
// window stays blank all that time.
constexpr guint kFirstShowLimitMs = 2000;

// Reached from the end of a load, the time limit, show() and present(), whichever comes first.
// Later calls change nothing, so a reload does not bring back a window that was shown once and
// then hidden by the host.
void show_first(Window::Parts* parts) {
  if (parts->show_timer) g_source_remove(parts->show_timer);
  parts->show_timer = 0;
  if (parts->shown) return;
  parts->shown = true;
  gtk_widget_show(parts->window);
}

gboolean on_first_show_limit(gpointer data) {
  auto* parts = parts_of(data);
  // This source ends with the return below, so its id is cleared first; show_first would otherwise
  // remove it and GLib would end it again.
  parts->show_timer = 0;
  show_first(parts);
  return G_SOURCE_REMOVE;
}

// Does its work at the end of every load, not just the first. The delayed trim captures nothing of
// the window, so it may run after the window is gone.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* parts = parts_of(data);
  // WebKit reports this after a failed load too, so the window also shows when its page could not
  // be loaded.
  if (event != WEBKIT_LOAD_FINISHED) return;
  show_first(parts);
  // What the loaded page no longer needs (resources it has decoded and
  // shows, or has done with) leaves the engine's memory cache.
  webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view),
                                    WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
  // Once the page has settled, this process's free heap (what loading and
  // the page's first answers left behind) goes back to the system.
  post_after(kSettledMs, [] { ::malloc_trim(0); });
  if (parts->handlers.on_document_ready) parts->handlers.on_document_ready();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* parts = parts_of(data);
  // The host's yes is turned round for GTK: TRUE from this signal stops the close, FALSE lets GTK
  // destroy the window. With no handler the close goes ahead.
  bool allow = !parts->handlers.on_close_request || parts->handlers.on_close_request();
  return allow ? FALSE : TRUE;
}

void on_focus_changed(GObject*, GParamSpec*, gpointer data) {
  auto* parts = parts_of(data);
  bool focused = gtk_window_is_active(GTK_WINDOW(parts->window));
  // The property may be notified without a change, so the host hears real changes only. `focused`
  // starts false, so a window that opens inactive reports nothing.
  if (focused == parts->focused) return;
  parts->focused = focused;
  if (parts->handlers.on_focus) parts->handlers.on_focus(focused);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* parts = parts_of(data);
  // Configure events come for moves as well. A window of 800 by 600 that is only moved calls
  // nothing; one that becomes 800 by 601 calls on_resize once.
  if (event->width != parts->last_width || event->height != parts->last_height) {
    parts->last_width = event->width;
    parts->last_height = event->height;
    if (parts->handlers.on_resize) parts->handlers.on_resize(event->width, event->height);
  }
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint,
                  guint, gpointer data) {
  auto* parts = parts_of(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  // Null when the drop carries no list of addresses, as with plain text.
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    GText path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  // A drop without a single usable file is not reported. The position is relative to the view,
  // whose signal this is.
  if (!paths.empty() && parts->handlers.on_file_drop)
    parts->handlers.on_file_drop(std::move(paths), x, y);
}

}  // namespace

// Every failure returns before the view and the GTK window are made. On success the Window owns
// Parts; moving the unique_ptr leaves Parts at the address the signals were given.
Expected<std::unique_ptr<Window>> Window::create(WindowOptions options, WindowHandlers handlers) {
  auto parts = std::make_unique<Parts>();
  parts->options = std::move(options);
  parts->handlers = std::move(handlers);
  // The parameter has been moved from, so the options are read from Parts from here on.
  const WindowOptions& o = parts->options;

  // An empty data_dir keeps nothing on disk: the manager is ephemeral and both paths go unused.
  // With "/d" they are "/d/web-data" and "/d/web-cache".
  std::string data = o.data_dir.empty() ? std::string() : o.data_dir + "/web-data";
  std::string cache = o.data_dir.empty() ? std::string() : o.data_dir + "/web-cache";
  // Read when the network process starts, so set before any data manager.
  WebKitMemoryPressureSettings* pressure = memory_settings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  GObjectPtr<WebKitWebsiteDataManager> manager(
      o.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr));
  parts->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   manager.get(), "memory-pressure-settings",
                                                   pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  if (!parts->context) return failure("web view context could not be made");
  // The window shows our own pages only: the caches made for browsing (pages
  // kept for going back, resources kept for other sites) hold nothing worth
  // their memory.
  webkit_web_context_set_cache_model(parts->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The pages' bridge lives in the web process, in our module there.
  auto modules = web_process_folder();
  if (!modules) return std::unexpected(modules.error());
  // Has to be set before a web process starts, as that is when the engine loads the modules; hence
  // before the view is made.
  webkit_web_context_set_web_extensions_directory(parts->context, modules->c_str());
  if (!o.scheme.empty()) {
    parts->scheme = std::make_unique<SchemeSlot>(SchemeSlot{o.scheme_handler});
    webkit_web_context_register_uri_scheme(parts->context, o.scheme.c_str(), serve_scheme,
                                           parts->scheme.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(parts->context);
    // The first mark makes the engine count the scheme as secure content; the second lets
    // cross-origin requests reach it.
    webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs at document start, before the page's own scripts, and in the top frame alone, so embedded
  // frames do not get it.
  if (!o.preload_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(o.preload_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", TRUE, nullptr);
  parts->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts->context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  // The view holds references of its own by now, so the ones made here are dropped.
  g_object_unref(content);
  g_object_unref(settings);

  parts->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(parts->window);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  // One positive bound is enough to set the hint; the other then goes in as it stands.
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = o.min_width;
    limits.min_height = o.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, !o.frameless);
  GdkRGBA background{};
  gdk_rgba_parse(&background, o.background.c_str());
  // The visual has to be chosen before the window is realized. A screen without an alpha visual
  // keeps the default one. App-paintable stops GTK from painting the theme's background behind the
  // view.
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(parts->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(parts->window, visual);
    gtk_widget_set_app_paintable(parts->window, TRUE);
  }
  webkit_web_view_set_background_color(parts->view, &background);
  gtk_container_add(GTK_CONTAINER(parts->window), GTK_WIDGET(parts->view));

  g_signal_connect(parts->view, "decide-policy", G_CALLBACK(on_decide_policy), parts.get());
  g_signal_connect(parts->view, "create", G_CALLBACK(on_create), parts.get());
  g_signal_connect(parts->view, "load-changed", G_CALLBACK(on_load_changed), parts.get());
  g_signal_connect(parts->view, "user-message-received", G_CALLBACK(on_user_message), parts.get());
  g_signal_connect(parts->view, "drag-data-received", G_CALLBACK(on_drag_data), parts.get());
  g_signal_connect(parts->window, "delete-event", G_CALLBACK(on_delete), parts.get());
  g_signal_connect(parts->window, "notify::is-active", G_CALLBACK(on_focus_changed), parts.get());
  g_signal_connect(parts->window, "configure-event", G_CALLBACK(on_configure), parts.get());
  // Showing a window does not show its children, and show_first shows the window alone. The view
  // is therefore made visible here; otherwise the window would come up empty.
  if (o.show_when_loaded) {
    gtk_widget_show(GTK_WIDGET(parts->view));
    parts->show_timer = g_timeout_add(kFirstShowLimitMs, on_first_show_limit, parts.get());
  } else {
    parts->shown = true;
    gtk_widget_show_all(parts->window);
  }
  // Read now, because the move on the next line leaves `parts` empty.
  GtkWidget* native = parts->window;
  std::unique_ptr<Window> made(new Window(std::move(parts)));
  // A bare pointer for Window::of(), with no ownership; the destructor clears it.
  g_object_set_data(G_OBJECT(native), kWindowKey, made.get());
  return made;
}

// Gives null for a null handle and for a GTK window that carries no Window. Any other pointer must
// be a live GObject.
Window* Window::of(void* native) {
  return native ? static_cast<Window*>(g_object_get_data(G_OBJECT(native), kWindowKey)) : nullptr;
}

Window::Window(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// The timer and the signals go first, since both would reach Parts, and destroying the window can
// itself emit signals. The context is dropped after the view that uses it, and Parts with its
// scheme slot is freed last, when this body has ended.
Window::~Window() {
  if (parts_->show_timer) g_source_remove(parts_->show_timer);
  if (parts_->window) {
    g_object_set_data(G_OBJECT(parts_->window), kWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(parts_->window, parts_.get());
    g_signal_handlers_disconnect_by_data(parts_->view, parts_.get());
    gtk_widget_destroy(parts_->window);
  }
  if (parts_->context) g_object_unref(parts_->context);
}

void Window::load(const std::string& uri) {
  webkit_web_view_load_uri(parts_->view, uri.c_str());
}

std::string Window::uri() const {
  const char* uri = webkit_web_view_get_uri(parts_->view);
  return uri ? uri : "";
}

// Ends the wait for the page if the window has not shown yet. After hide(), show_first returns
// early because `shown` stays true, and the second call is what brings the window back.
void Window::show() {
  show_first(parts_.get());
  gtk_widget_show(parts_->window);
}
void Window::hide() {
  gtk_widget_hide(parts_->window);
}
void Window::present() {
  show_first(parts_.get());
  gtk_widget_show(parts_->window);
  gtk_window_present(GTK_WINDOW(parts_->window));
  // There is no GdkWindow until the widget is realized, hence the test.
  if (GdkWindow* native = gtk_widget_get_window(parts_->window))
    gdk_window_focus(native, GDK_CURRENT_TIME);
}
void Window::minimize() {
  gtk_window_iconify(GTK_WINDOW(parts_->window));
}
void Window::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(parts_->window));
}
void Window::maximize() {
  gtk_window_maximize(GTK_WINDOW(parts_->window));
}
void Window::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(parts_->window));
}
bool Window::is_maximized() const {
  return gtk_window_is_maximized(GTK_WINDOW(parts_->window));
}
bool Window::is_focused() const {
  return gtk_window_is_active(GTK_WINDOW(parts_->window));
}

// Takes no event, so the pointer is asked where it is, in root coordinates as the window manager
// wants them, and button 1 is taken to be the one held. Without a pointer device nothing happens.
void Window::begin_move() {
  GdkDisplay* display = gtk_widget_get_display(parts_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(parts_->window), 1, x, y, GDK_CURRENT_TIME);
}

std::pair<int, int> Window::size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(parts_->window), &width, &height);
  return {width, height};
}

void Window::set_icon_png(const std::string& png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), nullptr);
  // The loader must be closed even when the write failed, so both calls are made before either
  // result is tested. Bytes that are not a PNG leave the icon as it was.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return;
  if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
    gtk_window_set_icon(GTK_WINDOW(parts_->window), icon);
}

void* Window::native_handle() const {
  return parts_->window;
}

// Sends and forgets: no answer comes back, and page_bridge.cpp passes over a name that is not a
// function on the page.
void Window::call_page(const std::string& function, std::vector<std::string> arguments) {
  // The function's name and its arguments travel as data; the web process
  // module makes the call.
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& argument : arguments)
    g_variant_builder_add_value(&values, text_variant(argument));
  // For a function "f" with arguments "a" and "b" this is ("f", ["a", "b"]). g_variant_new takes
  // over the name and ends the builder, so neither is released here.
  GVariant* parameters = g_variant_new("(@sas)", text_variant(function), &values);
  webkit_web_view_send_message_to_page(
      parts_->view, webkit_user_message_new(kCallChannel, parameters), nullptr, nullptr, nullptr);
}

namespace {

// Carries the host's callback through one asynchronous engine call. The completion function takes
// it into a unique_ptr, so it is deleted on every path after `done` has been called once; `done`
// must not be empty.
struct Pending {
  std::function<void(Expected<std::string>)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    pending->done(failure(error_text(error)));
    return;
  }
  GText json(jsc_value_to_json(value, 0));
  g_object_unref(value);
  // undefined has no JSON form and arrives as a null pointer, so a script that returns nothing
  // gives "null".
  pending->done(std::string(json ? json.get() : "null"));
}

// Cairo delivers the PNG in pieces, so each one is added to the end of the string.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    pending->done(failure(error_text(error)));
    return;
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  // Released before the status is looked at, so both outcomes free the surface; the PNG bytes are
  // already in `png`.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    pending->done(failure(cairo_status_to_string(status)));
    return;
  }
  pending->done(std::move(png));
}

}  // namespace

// The script is the body of an async function, so its value needs a return: "return 1 + 1" gives
// "2", while "1 + 1" gives "null". A returned promise is awaited first, and a thrown error reaches
// `done` as a failure.
void Window::evaluate(const std::string& script, std::function<void(Expected<std::string>)> done) {
  webkit_web_view_call_async_javascript_function(parts_->view, script.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_evaluated,
                                                 new Pending{std::move(done)});
}

// Takes the visible part of the page alone; what is scrolled out of view is not in the picture.
// `done` gets the PNG's bytes, not a path.
void Window::capture(std::function<void(Expected<std::string>)> done) {
  webkit_web_view_get_snapshot(parts_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                               new Pending{std::move(done)});
}

}  // namespace platform::web
