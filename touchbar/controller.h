#pragma once
// The Touch Bar controller, apart from any window system: the button list it
// accepts, the bar it builds from it (item identifiers, the item cache, the
// principal item) and the guards a press passes before it is reported. A
// backend answers what only the window system knows (the main thread, the
// key window, sheets and modal windows) and stands for the system's images.
//
// The types carry a "Bar" prefix: programs that link this controller also
// link the host's and the legacy command layer's own button types.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace touchbar {

inline constexpr std::size_t kMaxBarButtons = 5;

// The press callback of the C entry.
using PressCallback = void (*)(const char* press_json);

// One entry of an accepted button list.
struct BarButton {
  std::string action;
  std::string label;
  bool enabled = false;
  bool primary = false;
  std::string token;
};

// One cached item, as the bar would show it.
struct BarItem {
  std::string identifier;
  std::int32_t tag = 0;
  std::string label;  // title, tooltip, accessibility and customization label
  bool enabled = false;
  bool accent = false;  // the system accent colour as bezel colour
  std::string symbol;   // system symbol name; its image's description is the label
};

// What a window's bar holds.
struct BarModel {
  std::vector<std::string> identifiers;  // the bar's default item identifiers
  std::optional<std::string> principal;
  std::map<std::string, BarItem> items;  // the item cache: added to, never removed from
  std::size_t items_made = 0;
  std::size_t identifier_changes = 0;  // times the identifier list was replaced
  std::size_t bar_assignments = 0;     // times the window was given the bar
};

// The window system under the controller. Every call comes on the thread
// that called the update or the press.
class BarBackend {
 public:
  virtual ~BarBackend() = default;
  virtual bool on_main_thread() = 0;
  // Calls `gone` once when `window` is destroyed.
  virtual void watch(void* window, std::function<void()> gone) = 0;
  virtual bool is_key(void* window) = 0;
  // A visible modal window transient for `window`.
  virtual bool has_sheet(void* window) = 0;
  // A visible modal top-level window other than `window`.
  virtual bool foreign_modal(void* window) = 0;
  // Which bar the window shows (null: none).
  virtual const void* window_bar(void* window) = 0;
  virtual void set_window_bar(void* window, const void* bar) = 0;
  // The image of a symbol for the item at `index`, as the system would give
  // it; may throw where the system has none.
  virtual void symbol_image(std::size_t index, const std::string& symbol,
                            const std::string& description) = 0;
};

// "app.vantlock.launcher.touchbar.<index>"
std::string item_identifier(std::size_t index);

// The symbol an action shows: the constant table, "circle" for any other name.
std::string_view symbol_for_action(std::string_view action);

// The list of the C entry: valid UTF-8 JSON, an array of 1 to 5 objects
// each with a text "label" and "action", "enabled" and "primary" absent or
// boolean, "token" absent or text. Nothing otherwise.
std::optional<std::vector<BarButton>> read_bar_list(std::string_view text);

// {"action", "token"}, compact.
std::string press_message(const BarButton& button);

// One window's controller. It holds the window weakly: the registry drops
// it when the window goes.
class BarController {
 public:
  BarController(BarBackend& backend, void* window) : backend_(backend), window_(window) {}

  // Replaces the configuration and the callback and builds the bar. When
  // the backend fails on the way, the previous configuration and callback
  // stay and the previous list is built again; false then.
  bool update(std::vector<BarButton> buttons, PressCallback callback);

  // The action of the item at `index` when it is pressed: true when the
  // press was reported to the callback.
  bool press(std::int32_t index);

  const BarModel& model() const { return model_; }
  const std::vector<BarButton>& configuration() const { return configuration_; }
  const std::string& recorded_text() const { return recorded_text_; }
  void set_recorded_text(std::string text) { recorded_text_ = std::move(text); }

 private:
  void apply(const std::vector<BarButton>& buttons);
  BarItem& item_for(const std::string& identifier);

  BarBackend& backend_;
  void* window_;
  BarModel model_;
  std::vector<BarButton> configuration_;
  PressCallback callback_ = nullptr;
  std::string recorded_text_;
};

// The controllers of every window of one backend, one each, made on the
// first accepted list and dropped with the window.
class BarControllers {
 public:
  explicit BarControllers(BarBackend& backend) : backend_(backend) {}
  ~BarControllers();
  BarControllers(const BarControllers&) = delete;
  BarControllers& operator=(const BarControllers&) = delete;

  // The C entry's update: 1 when the list was accepted and applied.
  std::int32_t update(void* window, const char* json, PressCallback callback);
  // A press of the item at `index` of the window's bar: 1 when reported.
  std::int32_t press(void* window, std::int32_t index);

  // Null when the window has no controller.
  const BarController* find(void* window) const;

 private:
  BarBackend& backend_;
  std::map<void*, std::unique_ptr<BarController>> controllers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The window's bar as JSON text: {"identifiers", "principal", "items":
// [{"identifier", "label", "enabled", "accent", "symbol"}] for the shown
// items, "made"}.
std::string bar_json(const BarModel& model);

}  // namespace touchbar
