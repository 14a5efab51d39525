/*
 * Runs the launcher's window, or an offline start without one, on the main loop, and joins it to a
 * PageService. A page message goes through on_page_message to LegacyHost::Invoke, which answers
 * window, dialog and touch bar commands here and hands the rest to the service. Service events
 * come back through receive_web, which may run on another thread and therefore posts whatever
 * touches the window. Longer work runs as counted tasks on the io_context. run_host fixes the
 * order at the end: the loop ends, the tasks settle, then the app closes.
 */
#include "host/window/host_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/assistant/failures/game_errors.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/state/dialog_words.h"
#include "host/window/test_hooks.h"
#include "host/window/touch_bar_binding.h"
#include "pages/page_requests.h"
#include "platform/notifications.h"
#include "platform/open_url.h"
#include "platform/web_view/dialogs.h"
#include "platform/web_view/launcher_url.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/page_scheme.h"
#include "platform/web_view/single_instance.h"
#include "platform/web_view/web_window.h"

namespace window {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using host::link::Clock;
using host::link::limited;

// The words of the host's own dialogs in each page language.
struct HostWords {
  std::string_view language;
  std::string_view cannot_quit;
  std::string_view core_finishing;
  std::string_view launch_failed;
  std::string_view offline_unfinished;
};

// The first row doubles as the fallback for a language that is not listed, so its place matters.
// Its launch title is the one the failure report uses.
constexpr HostWords kHostWords[] = {
    {"zh-CN", "暂时无法退出", "兼容核心正在收尾，请稍后再试。",
     assistant::failures::kLaunchFailedTitle, "离线启动未完成"},
    {"en", "Cannot quit yet",
     "The launcher's core is finishing its work: please try again in a moment.",
     "The game did not start", "The offline start did not finish"},
    {"ru", "Пока нельзя выйти", "Ядро лаунчера завершает работу: повторите чуть позже.",
     "Игра не запустилась", "Офлайн-запуск не завершился"},
};

// The launcher behaviour setting; empty when missing or not text.
std::string launcher_behavior(PageService& service) {
  // The service is asked each time, so a changed setting counts from the next event on.
  return json::text_or_empty(json::value(service.settings()), "launcher_behavior");
}

// The language the pages show, which the host's own dialogs follow.
std::string_view page_language(PageService& service) {
  return state::page_language(json::text_or_empty(json::value(service.settings()), "language"));
}

const HostWords& host_words(std::string_view language) {
  for (const HostWords& words : kHostWords)
    if (words.language == language) return words;
  return kHostWords[0];
}

json::value launch_arguments(const std::string& id) {
  return json::object{{"id", id}};
}

}  // namespace

// Shared by run_host and the app's own tasks: what is posted to the main
// loop, and every hook, holds it weakly and does nothing once it has gone
// or has been closed; a task holds it until its frames are gone.
class App : public std::enable_shared_from_this<App> {
 public:
  // legacy_ keeps a reference to this app. The app has to be owned by a shared_ptr before anything
  // is posted, hooked or spawned, since all three take their hold from it.
  App(HostSetup setup, asio::io_context& io, std::unique_ptr<PageService> service)
      : setup_(std::move(setup)), io_(io), service_(std::move(service)), legacy_(*this) {}

  // On the main thread once the loop has ended: nothing calls back into
  // the app from here on, whoever still holds it. A hook running on another
  // thread (the core's events come on the blocking pool) is waited for, and
  // no task starts afterwards: the executor it would run on may go with the
  // app's caller.
  void close() {
    {
      // The exclusive lock is granted once no hook holds its shared one, and later hooks see
      // closed_ and return. Calling close() from inside a hook would therefore wait for itself.
      std::unique_lock running(hooks_running_);
      closed_ = true;
    }
    window::OnPress({});
    service_->set_event_hook({});
    single_.reset();
  }

  int RunWeb(const std::vector<std::string>& arguments);

  // ---- used by LegacyHost ----
  PageService& service() { return *service_; }
  // Runs `work` on the main thread with the window, when there is one.
  template <class F>
  bool with_window(F&& work) {
    // The work refers to this frame, so it relies on run_on_main returning only when the work is
    // done or will not run. False means the work did not run, and callers keep the value they set
    // beforehand.
    bool had = false;
    platform::web::run_on_main([&] {
      if (!win_) return;
      had = true;
      work(*win_);
    });
    return had;
  }
  void request_quit();

 private:
  void setup_window();
  void on_page_message(std::string text, platform::web::Reply reply);
  void receive_web(const std::string& name, const std::string& payload);
  void send_page_event(std::string_view name, json::value payload);
  void focus_core(bool focused);
  asio::awaitable<void> quit_flow();
  asio::awaitable<std::vector<std::string>> running_games();
  asio::awaitable<void> run_offline();
  asio::awaitable<void> handle_runtime_state();
  // `work(app)` on the main loop, while the app is there and open. A post
  // that reaches a later run of the loop (another app's) finds it gone.
  template <class F>
  void post(F work) {
    // closed_ is read without the lock because posted work runs on the main thread, where close()
    // runs too.
    platform::web::post([weak = weak_from_this(), work = std::move(work)]() mutable {
      auto app = weak.lock();
      if (app && !app->closed_) work(*app);
    });
  }
  // A hook that calls `work(app, arguments...)` while the app is there and
  // open; close() waits for a call under way.
  template <class F>
  auto hook(F work) {
    // app is declared before the lock and so released after it. Otherwise the last owner could
    // destroy the mutex while it is still held.
    return [weak = weak_from_this(), work = std::move(work)](auto&&... arguments) {
      auto app = weak.lock();
      if (!app) return;
      std::shared_lock running(app->hooks_running_);
      if (app->closed_) return;
      work(*app, std::forward<decltype(arguments)>(arguments)...);
    };
  }
  // Every task of the app holds it and is counted until its frames are gone,
  // so that run_host sees them end. None starts once the app is closed.
  void spawn(asio::awaitable<void> task) {
    if (closed_) return;
    // Counted before the task is queued, so settle() cannot see zero in between. The completion
    // handler counts it off even after an exception, which is dropped, and its shared_ptr keeps
    // the plain App pointers in the tasks valid.
    ++in_flight_;
    // Several threads run the loop: each task runs on a strand of its own,
    // so the tasks it waits on side by side take turns.
    asio::co_spawn(asio::make_strand(io_), std::move(task),
                   [app = shared_from_this()](std::exception_ptr) { --app->in_flight_; });
  }

 public:
  // Waits (a few seconds at most) for the app's tasks to end.
  void settle() {
    // 400 rounds of 25 ms make 10 s at most. A task still running then is left behind and no
    // longer waited for.
    for (int i = 0; i < 400 && in_flight_.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

 private:
  void capture_later();

  HostSetup setup_;
  // Only referred to: the caller's context has to outlive the app, and its threads have to run the
  // tasks.
  asio::io_context& io_;
  std::unique_ptr<PageService> service_;
  LegacyHost legacy_;
  std::unique_ptr<platform::web::SingleInstance> single_;
  std::unique_ptr<platform::web::Window> win_;  // main thread only
  // Whether win_ is set, for the hooks on other threads.
  std::atomic<bool> has_window_{false};
  // Held shared by each running hook and exclusively by close(), so hooks do not block one
  // another.
  std::shared_mutex hooks_running_;
  std::atomic<bool> closed_{false};
  // Set while a quit flow is under way, so a second request does not start another. It is cleared
  // again when the player stays or the core cannot close.
  bool closing_ = false;                // main thread only
  // Set once quitting is decided; from then on a close request is let through instead of starting
  // the quit flow.
  bool quitting_ = false;               // main thread only
  // The ids seen at the previous runtime notice, kept to tell newly started games from those
  // already running.
  std::set<std::string> last_running_;  // main thread only
  // Written on focus changes and read by receive_web on other threads, hence atomic.
  std::atomic<bool> focused_{false};
  // Fired by receive_web on "game-exit" and awaited by run_offline.
  std::shared_ptr<host::link::Signal> game_exited_ = std::make_shared<host::link::Signal>();
  std::atomic<int> exit_status_{0};
  std::atomic<int> in_flight_{0};
};

// ---- LegacyHost ------------------------------------------------------------

asio::awaitable<Result<json::value>> LegacyHost::Invoke(std::string window_uri, std::string command,
                                                        json::value arguments) {
  // Commands are taken from the launcher's own pages alone. on_page_message passes an empty
  // address when there is no window, which is refused as well.
  if (window_uri.empty() || !platform::web::is_launcher_page(window_uri))
    co_return fail(std::string(pages::kNotLauncherPage));
  // Anything but an object is replaced by an empty one, so the lookups below find missing members
  // rather than a wrong type.
  if (!arguments.is_object()) arguments = json::object();

  if (command == "__host_dialog_state") {
    // A missing or non-boolean "open" counts as a closed dialog.
    bool open = json::bool_member(arguments, "open").value_or(false);
    app_.service().core().retain_dialog(open);
    co_return json::value(nullptr);
  }

  if (command.starts_with("plugin:window|")) {
    // "plugin:window|close" leaves "close". The operation is checked before use, because the
    // result of run_window_operation is dereferenced without another test.
    std::string operation = command.substr(std::string_view("plugin:window|").size());
    if (!pages::is_window_operation(operation))
      co_return fail(std::string(kWindowOperationUnknown));
    json::value result = nullptr;
    app_.with_window([&](platform::web::Window& w) {
      // Closing goes through the quit flow, which may ask the player first, and the page gets null
      // without waiting for the outcome.
      if (operation == "close")
        app_.request_quit();
      else
        result = *pages::run_window_operation(operation, w);
    });
    co_return result;
  }

  if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
    platform::web::FilePanel panel = pages::file_panel(arguments);
    bool open = command == "plugin:dialog|open";
    // Null is also the answer when there is no window to attach the panel to, the same as for a
    // cancelled save.
    Result<json::value> answer = json::value(nullptr);
    app_.with_window([&](platform::web::Window& w) {
      if (open) {
        auto chosen = platform::web::open_panel(&w, panel);
        if (!chosen)
          answer = fail(chosen.error().text());
        else
          answer = pages::open_panel_answer(*chosen, panel.multiple);
      } else {
        auto chosen = platform::web::save_panel(&w, panel);
        if (!chosen)
          answer = fail(chosen.error().text());
        else if (!*chosen)
          answer = json::value(nullptr);
        else
          answer = json::value(json::string(**chosen));
      }
    });
    co_return answer;
  }

  if (command == "touch_bar_update") {
    // A missing "buttons" member is handed on as null, so buttons_from decides about it as about
    // any other wrong value.
    const json::value* given = json::member(arguments, "buttons");
    auto buttons = window::buttons_from(given ? *given : json::value(nullptr));
    if (!buttons) co_return fail(buttons.error());
    auto updated = window::Update(
        [this] {
          // The handle is fetched on the main thread when Update asks for it, and stays null
          // without a window.
          void* handle = nullptr;
          app_.with_window([&](platform::web::Window& w) { handle = w.native_handle(); });
          return handle;
        },
        *buttons);
    if (!updated) co_return fail(updated.error());
    co_return json::value(nullptr);
  }

  // Whatever was not matched above belongs to the service. command is moved away here, so any new
  // comparison has to come earlier.
  auto answer = co_await app_.service().legacy_invoke(std::move(command), std::move(arguments));
  if (!answer) co_return fail(answer.error());
  // An empty answer is not valid JSON, so it becomes null before the parser could reject it.
  if (answer->empty()) co_return json::value(nullptr);
  co_return base::parse_tolerant(*answer);
}

// ---- App -------------------------------------------------------------------

void App::send_page_event(std::string_view name, json::value payload) {
  // The page gets the event as one JSON text: ("window-focus", true) becomes
  // {"event":"window-focus","payload":true}. It is built on the calling thread, and only the
  // delivery waits for the main loop.
  std::string message =
      json::compact(json::object{{"event", name}, {"payload", std::move(payload)}});
  post([message = std::move(message)](App& app) {
    if (app.win_) app.win_->call_page("__quonReceive", {"core:event", message});
  });
}

void App::focus_core(bool focused) {
  // Stored at once, so that notifications follow the new focus without waiting for the core's
  // answer.
  focused_ = focused;
  // The lambda is gone when this statement ends, while the coroutine runs on. What it needs is
  // therefore passed as parameters, which live in its frame, and not captured.
  spawn([](App* app, bool focused) -> asio::awaitable<void> {
    co_await app->service_->core().set_focus(limited(host::link::kNoDeadline, 3s), focused);
  }(this, focused));
}

void App::receive_web(const std::string& name, const std::string& payload) {
  // The handoff skips the quit flow and its question, and the page is not told of it. quitting_
  // comes first so that the window's close request is not turned down.
  if (name == "host-update-handoff") {
    post([](App& app) {
      app.quitting_ = true;
      platform::web::quit();
    });
    return;
  }
  // A payload that does not parse is delivered as null, so the event itself is not lost.
  auto value = base::parse_tolerant(payload);
  json::value data = value ? std::move(*value) : json::value(nullptr);
  // Fired before the window test below, because an offline start has no window and waits for just
  // this signal.
  if (name == "game-exit") game_exited_->fire();
  send_page_event(name, data);
  // Never waits for the main thread: a flood of events must not back up
  // behind the main loop until the link gives up on the hook.
  if (!has_window_) return;

  // The notice says only that something changed. Asking which games run has to be awaited, so a
  // task does it.
  if (name == "runtime-state") {
    spawn(handle_runtime_state());
  } else if (name == "game-exit") {
    // The window comes back only for "minimize_restore"; for other values, or none, it is left as
    // it is.
    if (launcher_behavior(*service_) == "minimize_restore")
      post([](App& app) {
        if (!app.win_) return;
        app.win_->show();
        app.win_->unminimize();
        app.win_->present();
      });
  } else if (name == "core-notification" && data.is_object() && !focused_) {
    // Shown only while the window lacks focus. The page has received the same event above in
    // either case.
    platform::show_notification(json::text_or_empty(data, "title"),
                                json::text_or_empty(data, "body"));
  }
}

asio::awaitable<void> App::handle_runtime_state() {
  std::set<std::string> running = co_await service_->running_ids();
  // Only "unchanged" keeps the window in place; a missing setting reads as empty text and so
  // minimises too.
  bool minimise = launcher_behavior(*service_) != "unchanged";
  post([running = std::move(running), minimise](App& app) {
    // Only a newly started game minimises the window. With {a} before and {a, b} now, b does it,
    // and a second notice with {a, b} does nothing.
    for (const std::string& id : running)
      if (!app.last_running_.contains(id) && minimise && app.win_) app.win_->minimize();
    // Replaced, not merged: a game that has ended drops out and counts as new when it starts
    // again.
    app.last_running_ = running;
  });
}

void App::on_page_message(std::string text, platform::web::Reply reply) {
  // The address is taken now, together with the message, because the page may have moved on by the
  // time the task runs.
  std::string uri = win_ ? win_->uri() : std::string();
  auto message = base::parse(text);
  const json::array* params = message ? json::array_member(*message, "params") : nullptr;
  auto method = message ? json::text_member(*message, "method") : std::nullopt;
  // Expects {"method":"LegacyHost.Invoke","params":["launch_instance",{"id":"inst"}]}. Any other
  // shape gets the same refusal, and the later reads of params rely on these tests.
  if (!method || *method != "LegacyHost.Invoke" || !params || params->empty() ||
      !(*params)[0].is_string()) {
    reply(fail("Invalid or missing argument: command"));
    return;
  }
  std::string command((*params)[0].as_string());
  // A command sent without arguments gets an empty object.
  json::value arguments = params->size() > 1 ? (*params)[1] : json::value(json::object());
  spawn([](App* app, std::string uri, std::string command, json::value arguments,
           platform::web::Reply reply) -> asio::awaitable<void> {
    auto answer =
        co_await app->legacy_.Invoke(std::move(uri), std::move(command), std::move(arguments));
    if (answer)
      reply(json::compact(*answer));
    else
      reply(fail(answer.error()));
  }(this, std::move(uri), std::move(command), std::move(arguments), std::move(reply)));
}

void App::request_quit() {
  // Requests may come from any thread, but closing_ is tested and set on the main one, so two
  // quick requests start a single flow.
  post([](App& app) {
    if (app.closing_) return;
    app.closing_ = true;
    app.spawn(app.quit_flow());
  });
}

// The names of the instances whose games run, as the instance list gives
// them; an empty name for one the list does not hold.
asio::awaitable<std::vector<std::string>> App::running_games() {
  std::set<std::string> running = co_await service_->running_ids();
  std::vector<std::string> names;
  if (running.empty()) co_return names;
  // The list is needed only for the names, so it gets 3 s. If it fails, each running game still
  // has its entry: two games give two empty names, and the count stays right.
  auto listed = co_await service_->invoke(limited(host::link::kNoDeadline, 3s),
                                          std::string("instance_list"), json::object());
  auto parsed = listed ? base::parse_tolerant(*listed) : Result<json::value>(fail(""));
  const json::array* instances = parsed ? json::array_member(*parsed, "instances") : nullptr;
  for (const std::string& id : running) {
    std::string name;
    if (instances)
      for (const json::value& instance : *instances)
        if (json::text_or_empty(instance, "id") == id) name = json::text_or_empty(instance, "name");
    names.push_back(std::move(name));
  }
  co_return names;
}

// Its steps on the main thread run before the flow ends (the app waits for
// its flows), or not at all once the loop has ended: never on an app that
// is gone.
asio::awaitable<void> App::quit_flow() {
  host::link::Client& core = service_->core();
  auto may_release = co_await core.can_release(limited(host::link::kNoDeadline, 4s));
  // Read once, so the question and a later warning use the same language.
  const std::string_view language = page_language(*service_);
  // A failed or late answer is treated like a no: the player is asked before a game might be
  // affected.
  if (!may_release || !*may_release) {
    const state::QuitWords& words = state::quit_words(language);
    const state::QuitQuestion question = state::quit_question(co_await running_games(), words);
    // Stays -1 when there is no window to ask in. Only index 1, the second button, means quit, so
    // a dismissed question also keeps the launcher open.
    int choice = -1;
    with_window([&](platform::web::Window& w) {
      choice = platform::web::show_message(
          &w, {.kind = platform::web::MessageKind::question,
               .title = std::string(words.title),
               .message = question.message,
               .detail = question.detail,
               .buttons = {std::string(words.stay), std::string(words.quit)}});
    });
    if (choice != 1) {
      // closing_ belongs to the main thread, so it is cleared there. Without this, later close
      // requests would be ignored.
      platform::web::run_on_main([this] { closing_ = false; });
      co_return;
    }
  }
  // The core gets up to 10 s to finish. If it does not, the launcher stays open and the player can
  // try again.
  auto closed = co_await core.close_for_exit(limited(host::link::kNoDeadline, 10s));
  if (!closed) {
    with_window([&](platform::web::Window& w) {
      const HostWords& words = host_words(language);
      platform::web::show_message(&w,
                                  {.kind = platform::web::MessageKind::warning,
                                   .title = std::string(words.cannot_quit),
                                   .message = std::string(words.core_finishing),
                                   .detail = {},
                                   .buttons = {std::string(state::quit_words(language).got_it)}});
    });
    platform::web::run_on_main([this] { closing_ = false; });
    co_return;
  }
  platform::web::run_on_main([this] {
    // Set before quit(), so a close request that quitting brings about is let through.
    quitting_ = true;
    platform::web::quit();
  });
}

asio::awaitable<void> App::run_offline() {
  json::value arguments = launch_arguments(setup_.offline_id);
  auto launched = co_await service_->invoke(limited(host::link::kNoDeadline, 120s),
                                            std::string("launch_instance"), std::move(arguments));
  if (launched) {
    // Kept in a local so the signal stays alive while wait_any uses its plain pointer.
    auto done = service_->core().done();
    // The core's end or the game's exit stops the wait. There is no time limit, since a game may
    // run for hours.
    co_await host::link::wait_any(host::link::kNoDeadline, done.get(), game_exited_.get());
  }
  // The core is closed after a failed start too, and before the error dialog, so it does not stay
  // up until the player dismisses it.
  co_await service_->core().close(limited(host::link::kNoDeadline, 8s));
  if (!launched) {
    // The launch script reads the status: a failed start must not end as a success.
    exit_status_ = 1;
    std::string detail = launched.error();
    const std::string_view language = page_language(*service_);
    const HostWords& words = host_words(language);
    platform::web::run_on_main([&] {
      // An offline start has no window, so the dialog gets no parent.
      platform::web::show_message(nullptr,
                                  {.kind = platform::web::MessageKind::error,
                                   .title = std::string(words.launch_failed),
                                   .message = std::string(words.offline_unfinished),
                                   .detail = detail,
                                   .buttons = {std::string(state::quit_words(language).got_it)}});
    });
  }
  // Ends the loop in RunWeb, which then returns exit_status_; the status therefore has to be set
  // before this.
  platform::web::quit();
}

void App::capture_later() {
  // Only an absolute path asks for a capture; an empty or relative one is ignored.
  if (setup_.capture_path.empty() || !setup_.capture_path.starts_with('/')) return;
  auto capture = [weak = weak_from_this()] {
    auto app = weak.lock();
    if (!app || !app->win_) return;
    // The path is copied into the callback, which then needs nothing of the app when the picture
    // arrives.
    app->win_->capture([path = app->setup_.capture_path](platform::Expected<std::string> png) {
      if (!png) return;
      if (!base::atomic_write(path, *png)) return;
      ::chmod(path.c_str(), 0600);
    });
  };
  // If capture_waits takes the capture on, nothing is scheduled here. Otherwise it is taken 6000
  // ms later, which leaves the page time to load.
  if (!window::capture_waits(capture)) platform::web::post_after(6000, std::move(capture));
}

void App::setup_window() {
  // The folder and the pages are copied for the scheme handler, which answers requests without
  // touching the app.
  std::string data_dir = setup_.data_dir;
  auto pages = setup_.pages;
  platform::web::WindowOptions options{
      .title = "Kestrove",
      .width = 1220,
      .height = 820,
      .min_width = 760,
      .min_height = 620,
      .frameless = true,
      .transparent = true,
      .background = "#f3f5f8",
      .preload_script = setup_.bridge_script,
      .scheme = "quon",
      .scheme_handler =
          [data_dir, pages](const std::string& uri) {
            return platform::web::serve_page_request(uri, data_dir, pages, kContentSecurityPolicy);
          },
      .data_dir = setup_.data_dir + "/quon-host",
      .show_when_loaded = true,
  };
  platform::web::WindowHandlers handlers{
      .on_message =
          [this](std::string text, platform::web::Reply reply) {
            // These handlers hold the plain app pointer. That works because the app owns the
            // window and RunWeb destroys it first.
            on_page_message(std::move(text), std::move(reply));
          },
      .on_drag =
          [this] {
            if (win_ && platform::web::is_launcher_page(win_->uri())) win_->begin_move();
          },
      .on_close_request =
          [this] {
            // False keeps the window open while the quit flow decides; true lets it close once
            // quitting is settled.
            if (quitting_) return true;
            request_quit();
            return false;
          },
      .on_focus =
          [this](bool focused) {
            focus_core(focused);
            send_page_event(focused ? "window-focus" : "window-blur", focused);
          },
      .on_resize =
          [this](int width, int height) {
            send_page_event("window-resize", json::object{{"width", width}, {"height", height}});
          },
      .on_file_drop =
          [this](std::vector<std::string> paths, int x, int y) {
            send_page_event("window-file-drop",
                            json::object{{"paths", json::array(paths.begin(), paths.end())},
                                         {"position", json::object{{"x", x}, {"y", y}}}});
          },
      .allow_navigation =
          [](const std::string& uri) { return platform::web::is_launcher_page(uri); },
      .on_new_window =
          [this](const std::string& uri, bool user_initiated) {
            // A page cannot open the browser by itself: the player has to have caused it, and the
            // address has to be of a kind meant for the browser.
            if (!user_initiated || !platform::web::opens_in_browser(uri)) return;
            // Posted to the io_context, so that starting another program does not hold up the
            // window.
            asio::post(io_, [uri] { platform::open_url(uri); });
          },
  };
  auto window = platform::web::Window::create(std::move(options), std::move(handlers));
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().text().c_str());
    // RunWeb returns this status once quit() has ended the loop.
    exit_status_ = 1;
    platform::web::quit();
    return;
  }
  win_ = std::move(*window);
  // Set after win_ and before the event hook, so that the first service events are not taken for
  // those of a run without a window.
  has_window_ = true;
  service_->set_event_hook(hook([](App& app, const std::string& name, const std::string& payload) {
    app.receive_web(name, payload);
  }));
  window::OnPress(hook([](App& app, std::string action, std::string token) {
    // The press comes on the main thread, where the window is the app's.
    if (!app.win_ || !app.win_->is_focused()) return;
    app.send_page_event("touch-bar-action", json::object{{"action", action}, {"token", token}});
  }));
  if (!setup_.icon_png.empty()) win_->set_icon_png(setup_.icon_png);
  platform::web::on_network_changed(hook([](App& app) {
    app.spawn([](App* app) -> asio::awaitable<void> {
      // The check gives no result to look at, so the page is told to refresh once it ends,
      // whatever it found.
      co_await app->service_->check_connectivity(limited(host::link::kNoDeadline, 6s));
      app->send_page_event("instances-changed", nullptr);
    }(&app));
  }));
  // The page is loaded after the handlers and hooks are in place, as it may send messages and
  // expect events as soon as it runs.
  win_->load(std::string(platform::web::kPageOrigin));
  capture_later();
  window::window_ready(*win_);
}

int App::RunWeb(const std::vector<std::string>& arguments) {
  char cwd[4096] = {};
  // When the folder cannot be read or does not fit the buffer, an empty one is handed over instead
  // of undefined content.
  if (!::getcwd(cwd, sizeof(cwd))) cwd[0] = '\0';
  // The lock lies in the window's own folder under the data folder, so copies with different data
  // folders can run side by side.
  auto single = platform::web::SingleInstance::acquire(
      setup_.data_dir + "/quon-host", {.arguments = arguments, .working_folder = cwd});
  if (!single) {
    std::fprintf(stderr, "%s\n", single.error().text().c_str());
    return 1;
  }
  if (!*single) return 0;  // handed over to the running copy
  single_ = std::move(*single);
  single_->listen(hook([](App& app, platform::web::HandOver hand_over) {
    if (!app.win_) return;
    app.win_->present();
    const auto& given = hand_over.arguments;
    // {"--launch-offline", "inst"} from a second copy starts inst here. Other arguments only bring
    // the window to the front.
    if (given.size() >= 2 && given[0] == "--launch-offline") {
      app.spawn([](App* app, std::string id) -> asio::awaitable<void> {
        json::value arguments = launch_arguments(id);
        co_await app->service_->invoke(limited(host::link::kNoDeadline, 120s),
                                       std::string("launch_instance"), std::move(arguments));
      }(&app, given[1]));
    }
  }));

  if (!setup_.offline_id.empty()) {
    // The hook is set before the launch is spawned, so that the exit of a game that ends quickly
    // is heard.
    service_->set_event_hook(
        hook([](App& app, const std::string& name, const std::string& payload) {
          app.receive_web(name, payload);
        }));
    spawn(run_offline());
    platform::web::run();
    return exit_status_;
  }
  // Posted, so the window is made once the loop runs, and a quit() after a failed creation has a
  // loop to end.
  post([](App& app) { app.setup_window(); });
  platform::web::run();
  // Cleared before the window goes, so event hooks on other threads stop doing window work. The
  // service is still there while the window is destroyed.
  has_window_ = false;
  win_.reset();
  return exit_status_;
}

int run_host(HostSetup setup, asio::io_context& io, std::unique_ptr<PageService> service,
             const std::vector<std::string>& arguments) {
  // Nothing here runs io, so the caller's threads must be doing so, or settle() would wait its
  // full time for any task.
  auto app = std::make_shared<App>(std::move(setup), io, std::move(service));
  int status = app->RunWeb(arguments);
  // Tasks end before close(), while the service and its hooks still work; closing first would cut
  // off the events they may be waiting for.
  app->settle();
  app->close();
  return status;
}

}  // namespace window
