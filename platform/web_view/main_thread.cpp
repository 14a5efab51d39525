#include "platform/web_view/main_thread.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::web {
namespace {

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

// The thread that started GTK; its own loop may not be running at the time
// of a call (a test pumping it by hand), so ownership of the context is no test.
std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> loop_ended{false};
// True while run() does the work queued before the loop ended.
std::atomic<bool> run_draining{false};

}  // namespace

// The system draws a page's drop-down list as rows of its own, one list
// tall enough for rows of one height: a Chinese row drawn in the CJK face
// stands taller than a Latin one drawn in the system's face, and the list
// then cuts off its last row. Every row in the pages' CJK face, which holds
// Latin and Cyrillic too, is of one height.
constexpr char kListRows[] = R"css(treeview { font-family: "Noto Sans CJK SC", sans-serif; })css";

bool init() {
  main_thread_id = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkCssProvider* rows = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(rows, kListRows, -1, nullptr))
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(rows),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(rows);
  return true;
}

void run() {
  loop_ended = false;
  gtk_main();
  // Work queued before the end still runs, so that nobody waits for it
  // forever; work that comes later is not done (run_on_main returns).
  run_draining = true;
  loop_ended = true;
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  run_draining = false;
}

void quit() {
  // On the main thread the loop is ended at once: a request left queued
  // could outlive this run of the loop and end the next one.
  if (on_main_thread()) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return;
  }
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id.load();
}

void post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  nullptr);
}

void run_on_main(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  if (loop_ended) return;
  // The loop may end between the check and the post, after its last drain:
  // then the work is taken back before it starts, never left queued for a
  // later loop to run on a caller that has returned.
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* work;
    bool finished = false;
  };
  auto call = std::make_shared<Call>();
  call->work = &work;
  post([call] {
    std::unique_lock lock(call->mutex);
    if (!call->work) return;
    (*call->work)();
    call->finished = true;
    call->changed.notify_all();
  });
  std::unique_lock lock(call->mutex);
  while (!call->finished) {
    if (call->changed.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
        loop_ended && !run_draining) {
      call->work = nullptr;
      return;
    }
  }
}

void post_after(unsigned milliseconds, std::function<void()> work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_posted,
                     new std::function<void()>(std::move(work)), nullptr);
}

void on_network_changed(std::function<void()> handler) {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  auto* kept = new std::function<void()>(std::move(handler));  // lives as long as the process
  g_signal_connect(monitor, "network-changed",
                   G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer data) {
                     (*static_cast<std::function<void()>*>(data))();
                   }),
                   kept);
}

}  // namespace platform::web
