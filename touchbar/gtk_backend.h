#pragma once
// The controller's backend over GTK windows. This system has no Touch Bar:
// the bar is recorded on the controller and nothing is shown.

#include "touchbar/controller.h"

namespace touchbar {

class GtkBarBackend : public BarBackend {
 public:
  // Windows are GtkWindow pointers. The main thread is the owner of GLib's
  // default main context.
  bool on_main_thread() override;
  void watch(void* window, std::function<void()> gone) override;
  // The window GTK reports active.
  bool is_key(void* window) override;
  bool has_sheet(void* window) override;
  bool foreign_modal(void* window) override;
  const void* window_bar(void* window) override;
  void set_window_bar(void* window, const void* bar) override;
  void symbol_image(std::size_t index, const std::string& symbol,
                    const std::string& description) override;
};

}  // namespace touchbar
