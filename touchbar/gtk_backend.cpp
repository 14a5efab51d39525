/*
 * Answers the controller from live GTK state. The bar pointer is kept on the window object itself,
 * a weak reference reports the window's end, and both modal checks scan the application's
 * top-level windows.
 */
#include "touchbar/gtk_backend.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace touchbar {

namespace {

constexpr const char* kBarKey = "kestrove-touch-bar";

void window_gone(gpointer data, GObject*) {
  // Takes back the function that watch released, so it is freed after its single call.
  std::unique_ptr<std::function<void()>> gone(static_cast<std::function<void()>*>(data));
  (*gone)();
}

// Whether a visible modal top-level window other than `window` exists that
// is (`transient`) or is not transient for it.
bool modal_window(GtkWindow* window, bool transient) {
  GList* toplevels = gtk_window_list_toplevels();
  bool found = false;
  for (GList* item = toplevels; item && !found; item = item->next) {
    GtkWindow* other = GTK_WINDOW(item->data);
    if (other == window || !gtk_widget_get_visible(GTK_WIDGET(other)) ||
        !gtk_window_get_modal(other))
      continue;
    // A modal dialog transient for `window` counts for has_sheet; one with no parent, or with
    // another parent, counts for foreign_modal.
    found = (gtk_window_get_transient_for(other) == window) == transient;
  }
  // Only the list is ours to free, not the windows in it.
  g_list_free(toplevels);
  return found;
}

}  // namespace

bool GtkBarBackend::on_main_thread() {
  // False on every thread while none has acquired the context.
  return g_main_context_is_owner(g_main_context_default());
}

void GtkBarBackend::watch(void* window, std::function<void()> gone) {
  auto held = std::make_unique<std::function<void()>>(std::move(gone));
  g_object_weak_ref(G_OBJECT(window), window_gone, held.release());
}

bool GtkBarBackend::is_key(void* window) {
  return GTK_IS_WINDOW(window) && gtk_window_is_active(GTK_WINDOW(window));
}

bool GtkBarBackend::has_sheet(void* window) {
  return modal_window(GTK_WINDOW(window), true);
}

bool GtkBarBackend::foreign_modal(void* window) {
  return modal_window(GTK_WINDOW(window), false);
}

const void* GtkBarBackend::window_bar(void* window) {
  return g_object_get_data(G_OBJECT(window), kBarKey);
}

void GtkBarBackend::set_window_bar(void* window, const void* bar) {
  // Without a destroy notifier GTK never frees the bar; null removes the entry.
  g_object_set_data(G_OBJECT(window), kBarKey, const_cast<void*>(bar));
}

void GtkBarBackend::symbol_image(std::size_t, const std::string&, const std::string&) {}

}  // namespace touchbar
