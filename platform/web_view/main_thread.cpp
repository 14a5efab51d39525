#include "platform/web_view/main_thread.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>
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

}  // namespace

bool init() {
  main_thread_id = std::this_thread::get_id();
  return gtk_init_check(nullptr, nullptr);
}

void run() {
  loop_ended = false;
  gtk_main();
  // Work queued before the end still runs, so that nobody waits for it
  // forever; work that comes later is not done (run_on_main returns).
  loop_ended = true;
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void quit() {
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
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  post([&work, done] {
    work();
    done->set_value();
  });
  finished.wait();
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
