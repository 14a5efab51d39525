#pragma once
// The application handle that operations report through: it may hold the
// shared state, emits app events to every window and listener, and knows
// whether the legacy window is focused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/state/json_fwd.h"

class AppState;
namespace software_update {
class UpdateRuntime;
}

class App {
 public:
  virtual ~App() = default;
  // The shared state, or null when the application holds none.
  virtual AppState* state() const = 0;
  // Emits an app event; failures to deliver are dropped.
  virtual void emit(std::string_view event, const json::value& payload) const = 0;
  // Focus of the window labelled "main"; nothing when there is no such window
  // or the question fails (the legacy GUI answers, headless mode has none).
  virtual std::optional<bool> main_window_focused() const { return std::nullopt; }
  // Shows a system notification (legacy GUI); failures are ignored.
  virtual void notify(std::string_view title, std::string_view body) const;

  // The window labelled "main", where the application has one (the legacy
  // GUI); without it these do nothing. Failures are ignored.
  virtual void minimize_main_window() const {}
  // Un-minimises, shows and focuses it; when it does not exist and
  // `create_when_missing`, creates it from the application's configuration.
  virtual void restore_main_window(bool create_when_missing) const { (void)create_when_missing; }
  // Logical size of the monitor that holds it (physical size divided by its
  // scale factor); nothing without that window or monitor.
  struct MonitorSize {
    std::uint32_t width = 0, height = 0;
  };
  virtual std::optional<MonitorSize> main_window_monitor_size() const { return std::nullopt; }

  // The launcher's own update state, when the application manages one.
  virtual const software_update::UpdateRuntime* update_runtime() const { return nullptr; }
  // Ends the application with this status (the offline-launch mode asks for
  // it when its game has ended); an application without that mode ignores it.
  virtual void exit(int status) const { (void)status; }
};

// An App built from parts: a state and an event callback.
class BasicApp : public App {
 public:
  using Emitter = std::function<void(std::string_view, const json::value&)>;
  BasicApp(std::shared_ptr<AppState> state, Emitter emitter)
      : state_(std::move(state)), emitter_(std::move(emitter)) {}
  AppState* state() const override { return state_.get(); }
  void emit(std::string_view event, const json::value& payload) const override;
  const std::shared_ptr<AppState>& shared_state() const { return state_; }

 private:
  std::shared_ptr<AppState> state_;
  Emitter emitter_;
};

// The 19 app events that reach the pages (and the host in headless mode).
inline constexpr std::string_view kAppEvents[] = {
    "instances-changed",
    "instance-installed",
    "instance-mods-updated",
    "game-exit",
    "game-failure",
    "multiplayer-session",
    "multiplayer-peer-progress",
    "multiplayer-shutdown-error",
    "software-update-progress",
    "software-update-state",
    "host-update-handoff",
    "assistant-feedback-pending",
    "assistant-feedback-error",
    "assistant-followup",
    "core-notification",
    "launcher-open",
    "launcher-theme-changed",
    "touch-bar-action",
    "job-progress",
};
