#pragma once
// Backends over windows that are only records, for tests and the probe: a
// window's key, sheet and modal states are set by hand, and one backend
// stands for a system without symbol images from a given button on.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "touchbar/controller.h"

namespace touchbar {

struct FakeWindow {
  bool key = true;
  bool sheet = false;  // a modal window attached to this one
  bool modal = false;  // another window of the application is modal
  const void* bar = nullptr;
};

class FakeBarBackend : public BarBackend {
 public:
  // Windows are FakeWindow pointers.
  bool main_thread = true;

  // Calls what watches `window`, as its destruction would.
  void destroy(FakeWindow* window);

  bool on_main_thread() override { return main_thread; }
  void watch(void* window, std::function<void()> gone) override;
  bool is_key(void* window) override;
  bool has_sheet(void* window) override;
  bool foreign_modal(void* window) override;
  const void* window_bar(void* window) override;
  void set_window_bar(void* window, const void* bar) override;
  void symbol_image(std::size_t index, const std::string& symbol,
                    const std::string& description) override;

 private:
  std::map<void*, std::function<void()>> watchers_;
};

// Raises at the `failing_button`-th button (counted from 1) of every list
// it builds, while `failing` is set.
class FailingBarBackend : public FakeBarBackend {
 public:
  explicit FailingBarBackend(std::size_t failing_button) : failing_button_(failing_button) {}
  bool failing = true;

  void symbol_image(std::size_t index, const std::string& symbol,
                    const std::string& description) override;

 private:
  std::size_t failing_button_;
};

}  // namespace touchbar
