// The host's page entry with a recording command service: what the host
// answers itself, what it hands on, the Touch Bar through the real
// controller library, events to the pages, and the offline launch's status.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/window/page_service.h"
#include "host/window/touch_bar_binding.h"
#include "tests/support/host_run.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"

namespace window {

namespace {

using namespace std::chrono_literals;
using test_support::page_eval;
using test_support::page_wait;

// The page loads its script from a separate file because the host's page policy allows scripts
// from 'self' and not inline ones.
constexpr std::string_view kIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/page.js"></script></head><body></body></html>)";
// Keeps every event it hears, by name.
constexpr std::string_view kPage = R"(
const shell = window.__KESTROVE_SHELL__;
window.heard = [];
for (const event of ["touch-bar-action", "core-notification", "window-focus", "window-blur",
                     "window-resize", "host-update-handoff", "odd"])
  shell.invoke("plugin:event|listen", {event, handler: shell.transformCallback((m) => heard.push([event, m.payload]))});
window.call = (command, args) => shell.invoke(command, args).then((v) => ({ok: v}), (e) => ({error: String(e?.message ?? e)}));
window.ready = true;
)";
const platform::EmbeddedFile kPages[] = {{"index.html", kIndex}, {"page.js", kPage}};

// Stands in for the real command service: it records what the host hands on and picks each answer
// by command name, so a test can steer every result path from the page.
class RecordingService final : public window::PageService {
 public:
  // core() has to return a reference to a real client, so one is built around the fake core
  // program. It holds the executor of `io`, which must therefore outlive this service.
  explicit RecordingService(boost::asio::io_context& io)
      : client_(io.get_executor(), host::link::ClientSetup{.binary = KESTROVE_FAKE_CORE_EXE,
                                                           .data_dir = "/nonexistent"}) {}
  // The command is recorded before its answer is chosen, so failing commands show up in
  // `forwarded` too. Names without a special case echo their arguments: {"a":1} goes in and the
  // text {"a":1} comes back.
  boost::asio::awaitable<Result<std::string>> legacy_invoke(std::string command,
                                                            json::value arguments) override {
    {
      std::lock_guard lock(mutex);
      forwarded.push_back(command);
    }
    if (command == "fails") co_return fail("核心的原话：不行");
    if (command == "empty") co_return std::string();
    // A successful result whose text is not JSON: the host has to turn it into an error for the
    // page.
    if (command == "not_json") co_return std::string("{oops");
    co_return json::compact(arguments);
  }
  // Entries carry the prefix "invoke:" and the arguments, which keeps them apart from the bare
  // names legacy_invoke records.
  boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline, std::string command,
                                                     json::value arguments) override {
    {
      std::lock_guard lock(mutex);
      forwarded.push_back("invoke:" + command + ":" + json::compact(arguments));
    }
    if (launch_fails) co_return fail("找不到这个实例");
    co_return std::string("null");
  }
  boost::asio::awaitable<std::set<std::string>> running_ids() override { co_return running; }
  json::object settings() override { return {}; }
  host::link::Client& core() override { return client_; }
  void set_event_hook(window::EventHook h) override {
    std::lock_guard lock(mutex);
    hook = std::move(h);
  }
  boost::asio::awaitable<void> check_connectivity(host::link::Deadline) override { co_return; }

  // Copies the hook under the lock and calls it after the lock is released, so a hook that comes
  // back into this service cannot deadlock on the mutex. The host must have set its hook before.
  // The payload is raw text, which lets a test send broken JSON.
  void raise(const std::string& name, const std::string& payload) {
    window::EventHook h;
    {
      std::lock_guard lock(mutex);
      h = hook;
    }
    ASSERT_TRUE(h);
    h(name, payload);
  }

  // Guards `forwarded` and `hook`. `launch_fails` and `running` are read without it, so set them
  // before the host gets the service.
  std::mutex mutex;
  std::vector<std::string> forwarded;
  window::EventHook hook;
  std::set<std::string> running;
  bool launch_fails = false;
  host::link::Client client_;
};

// Runs the page's own call(), which turns a rejection into {error: ...} and a result into {ok:
// ...}. The arguments are pasted in as JSON, so call(window, "fails") evaluates `return await
// call("fails", {});`. A missing answer becomes a plain string that equals neither ok() nor
// error(), so the comparison fails with readable output.
json::value call(platform::web::Window& window, const std::string& command,
                 const json::value& arguments = json::object()) {
  auto answer = page_eval(window, "return await call(" + json::quoted(command) + ", " +
                                      json::compact(arguments) + ");");
  return answer ? *answer : json::value("<no answer>");
}
json::value ok(json::value value) {
  return json::object{{"ok", std::move(value)}};
}
// Compared as a whole object, so the sentence must reach the page word for word.
json::value error(std::string_view sentence) {
  return json::object{{"error", sentence}};
}

class HostCommands : public ::testing::Test {
 protected:
  // Runs a whole host around `drive` and returns its exit status. `drive` starts once the page is
  // ready.
  int run(const std::function<void(platform::web::Window&)>& drive, std::string offline_id = {}) {
    return test_support::run_host_with(
        {.data_dir = data.path().string(), .offline_id = std::move(offline_id), .pages = kPages},
        [this](boost::asio::io_context& io) {
          // The host takes ownership, so the plain pointer is kept first. It is good for use
          // inside `drive`, while the host runs.
          auto made = std::make_unique<RecordingService>(io);
          service = made.get();
          return made;
        },
        [&](platform::web::Window& window) {
          // The script sets `ready` in its last statement, after asking for its events and
          // defining call(). A failed assertion leaves just this lambda, so `drive` is skipped.
          ASSERT_TRUE(page_wait(window, "window.ready === true"));
          drive(window);
        });
  }
  test_support::TempDir data;
  RecordingService* service = nullptr;
};

TEST_F(HostCommands, WindowDialogAndUnknownCommandsAreAnsweredByTheHost) {
  int status = run([&](platform::web::Window& window) {
    EXPECT_EQ(call(window, "plugin:window|get_all_windows"), ok(json::array{"main"}));
    EXPECT_EQ(call(window, "plugin:window|is_maximized"), ok(false));
    EXPECT_EQ(call(window, "plugin:window|set_focus"), ok(nullptr));
    // Focus arrives asynchronously; asking is_focused before the event could still give false.
    EXPECT_TRUE(page_wait(window, "heard.some(([e]) => e === 'window-focus')"));
    EXPECT_EQ(call(window, "plugin:window|is_focused"), ok(true));
    // The second name is the bare prefix with no operation after it, which must be refused in the
    // same way.
    for (const char* unknown : {"plugin:window|center", "plugin:window|"})
      EXPECT_EQ(call(window, unknown), error(window::kWindowOperationUnknown)) << unknown;
    // Answered by the bridge itself; sent past it, the host refuses it.
    auto direct =
        page_eval(window,
                  "try { return {ok: await window.__quonHandlers.quon.postMessage("
                  "{method: 'LegacyHost.Invoke', params: ['plugin:window|start_dragging', {}]})}; }"
                  " catch (e) { return {error: String(e?.message ?? e)}; }");
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, error(window::kWindowOperationUnknown));
    // `open` is the text "true" here, not a boolean, and is still accepted.
    EXPECT_EQ(call(window, "__host_dialog_state", json::object{{"open", "true"}}), ok(nullptr));

    // Everything else goes to the service; its answers and sentences come back unchanged.
    EXPECT_EQ(call(window, "anything", json::object{{"a", 1}}), ok(json::object{{"a", 1}}));
    EXPECT_EQ(call(window, "fails"), error("核心的原话：不行"));
    EXPECT_EQ(call(window, "empty"), ok(nullptr));
    json::value unreadable = call(window, "not_json");
    // Checks just that there is an error text, leaving its wording open.
    EXPECT_TRUE(json::text_member(unreadable, "error")) << unreadable;
    std::lock_guard lock(service->mutex);
    // The exact list also proves that none of the window and dialog commands above reached the
    // service.
    EXPECT_EQ(service->forwarded,
              (std::vector<std::string>{"anything", "fails", "empty", "not_json"}));
  });
  EXPECT_EQ(status, 0);
}

// The window's web process runs the pages' scripts without the engine's
// compilers and has the pages' cut faces: both are what keep it small.
TEST_F(HostCommands, TheWebProcessRunsWithTheWindowsOptionsAndFaces) {
  int status = run([&](platform::web::Window& window) {
    std::string environment;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // The line starts with pid, (name), state and parent pid. Entries that are not processes
      // fail to parse and are skipped. The kernel cuts names to 15 characters, hence the missing
      // last "s" below; the parent check leaves out web processes of other programs.
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state;
      long parent = 0;
      if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid() ||
          !name.starts_with("(WebKitWebProces"))
        continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      // Variables end with a zero byte each.
      environment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    using namespace std::string_literals;
    // The zero byte put in front lets the first variable match like the others, and the zeros on
    // both sides demand the whole variable, not a part of a longer one. If no process was found
    // the text is empty and this fails.
    EXPECT_NE(("\0"s + environment).find("\0JSC_useJIT=false\0"s), std::string::npos);
    // An unknown family falls back to monospace, so equal widths would mean that the page's face
    // was not loaded.
    auto faces = page_eval(window, R"(
      const probe = (family) => {
        const c = document.createElement("canvas").getContext("2d");
        c.font = `16px "${family}", monospace`;
        return c.measureText("实例 Kestrove").width;
      };
      return probe("Kestrove Page Sans") !== probe("no such family");)");
    EXPECT_EQ(faces, json::value(true));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HostCommands, TouchBarButtonsReachTheControllerAndPressesOnlyAFocusedWindow) {
  int status = run([&](platform::web::Window& window) {
    json::array six;
    for (int i = 0; i < 6; ++i) six.push_back(json::object{{"action", "launch"}, {"label", "x"}});
    EXPECT_EQ(call(window, "touch_bar_update", json::object{{"buttons", six}}),
              error(window::kCountInvalid));
    // The second button leaves out `primary` and `token`, to show that they arrive as false and
    // "".
    json::array buttons{json::object{{"action", "launch"},
                                     {"label", "启动"},
                                     {"enabled", true},
                                     {"primary", true},
                                     {"token", "inst"}},
                        json::object{{"action", "log"}, {"label", "日志"}, {"enabled", false}}};
    EXPECT_EQ(call(window, "touch_bar_update", json::object{{"buttons", buttons}}), ok(nullptr));
    // Must hold before the lookups: dlsym with a null handle would search the whole program
    // instead of failing.
    ASSERT_NE(window::bound_library(), nullptr);
    auto recorded = reinterpret_cast<const char* (*)(void*)>(
        dlsym(window::bound_library(), "kestrove_touch_bar_recorded"));
    auto press = reinterpret_cast<int32_t (*)(void*, int32_t)>(
        dlsym(window::bound_library(), "kestrove_touch_bar_press"));
    ASSERT_TRUE(recorded && press);
    std::string bar;
    // The text is copied on the main thread, within the same step that asks for it, so the
    // library's pointer is not used later.
    platform::web::run_on_main([&] {
      const char* text = recorded(window.native_handle());
      bar = text ? text : "";
    });
    EXPECT_EQ(bar,
              R"([{"action":"launch","label":"启动","enabled":true,"primary":true,"token":"inst"},)"
              R"({"action":"log","label":"日志","enabled":false,"primary":false,"token":""}])");

    // A press counts just while the window has focus, so wait for it before pressing.
    call(window, "plugin:window|set_focus");
    ASSERT_TRUE(page_wait(window, "document.hasFocus()"));
    // -1 is neither answer of press, which gives 1 for a delivered press and 0 for a dropped one.
    int pressed = -1;
    int disabled = -1;
    platform::web::run_on_main([&] {
      pressed = press(window.native_handle(), 0);
      disabled = press(window.native_handle(), 1);
    });
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(disabled, 0);
    EXPECT_TRUE(page_wait(window,
                          "heard.some(([e, p]) => e === 'touch-bar-action' &&"
                          " p.action === 'launch' && p.token === 'inst')"));

    // Another window in front: the press is dropped.
    GtkWidget* other = nullptr;
    // The window must be shown first, as it has no GDK window to focus before that.
    platform::web::run_on_main([&] {
      other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show(other);
      gtk_window_present(GTK_WINDOW(other));
      gdk_window_focus(gtk_widget_get_window(other), GDK_CURRENT_TIME);
    });
    EXPECT_TRUE(page_wait(window, "heard.some(([e]) => e === 'window-blur')"));
    platform::web::run_on_main([&] { pressed = press(window.native_handle(), 0); });
    EXPECT_EQ(pressed, 0);
    platform::web::run_on_main([&] { gtk_widget_destroy(other); });
    // One event in total: neither the disabled button nor the press without focus sent anything.
    // No answer counts as -1 and fails.
    EXPECT_EQ(page_eval(window, "return heard.filter(([e]) => e === 'touch-bar-action').length;")
                  .value_or(-1),
              1);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HostCommands, EventsReachThePagesAsDataAndAHandOffQuitsAtOnce) {
  int status = run([&](platform::web::Window& window) {
    service->raise("core-notification", R"({"title":"安装完成","body":"Main"})");
    // A payload that cannot be parsed still raises its event, with null in its place.
    service->raise("odd", "{not json");
    EXPECT_TRUE(page_wait(
        window, "heard.some(([e, p]) => e === 'core-notification' && p.title === '安装完成')"));
    EXPECT_TRUE(page_wait(window, "heard.some(([e, p]) => e === 'odd' && p === null)"));
    // The hand-off ends the host without the quit question; the pages never hear of it.
    service->raise("host-update-handoff", "null");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HostCommands, AFailedOfflineLaunchIsReportedAndEndsWithStatusOne) {
  ASSERT_TRUE(platform::web::init());
  boost::asio::io_context io;
  // Keeps the io threads running while there is nothing to do.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto made = std::make_unique<RecordingService>(io);
  made->launch_fails = true;
  // Written on the main thread and polled by `player`, hence atomic. `shown` is a plain string and
  // is read after the join.
  std::atomic<bool> answered = false;
  // run_host blocks this thread until the box is answered, so a second thread has to find and
  // answer it.
  std::string shown;
  // The report is a message box; the test reads it and presses 知道了.
  std::thread player([&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!answered && std::chrono::steady_clock::now() < until) {
      platform::web::run_on_main([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
          if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
            continue;
          gchar* text = nullptr;
          g_object_get(item->data, "text", &text, nullptr);
          shown =
              std::string(gtk_window_get_title(GTK_WINDOW(item->data))) + "|" + (text ? text : "");
          // g_object_get hands out a copy of the text, which the caller frees.
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(item->data), 0);
          answered = true;
        }
        // Frees the list alone; the windows in it belong to GTK.
        g_list_free(windows);
      });
      std::this_thread::sleep_for(50ms);
    }
  });
  int status = window::run_host({.data_dir = data.path().string(), .offline_id = "inst"}, io,
                                std::move(made), {"--launch-offline", "inst"});
  player.join();
  EXPECT_EQ(status, 1);
  // Title and text, joined by "|". The text differs from the sentence the service fails with.
  EXPECT_EQ(shown, "游戏未能启动|离线启动未完成");
  work.reset();
  // Gives remaining work up to 200 × 25 ms = 5 s to finish; stop() then ends the threads
  // regardless, so the joins cannot hang on leftover work.
  for (int i = 0; i < 200 && !io.stopped(); ++i) std::this_thread::sleep_for(25ms);
  io.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace

}  // namespace window
