#pragma once
// The application handle that operations report through: it may hold the
// shared state, emits app events to every window and listener, and knows
// whether the legacy window is focused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/json_fwd.h"

namespace state {
class AppState;
}
namespace services {
class UpdateRuntime;
}

namespace state {

// The app events that reach the pages (and the host in headless mode). Only
// the constants below exist, so an event name cannot be misspelt.
class AppEvent {
 public:
  static const AppEvent instances_changed, instance_installed, instance_mods_updated, game_exit,
      game_failure, multiplayer_session, multiplayer_peer_progress, multiplayer_shutdown_error,
      software_update_progress, software_update_state, host_update_handoff,
      assistant_feedback_pending, assistant_feedback_error, assistant_followup, core_notification,
      launcher_open, launcher_theme_changed, touch_bar_action, job_progress;

  // Its name on the wire.
  constexpr std::string_view name() const { return name_; }
  constexpr bool operator==(const AppEvent&) const = default;

 private:
  constexpr explicit AppEvent(std::string_view name) : name_(name) {}
  std::string_view name_;
};

inline constexpr AppEvent AppEvent::instances_changed{"instances-changed"};
inline constexpr AppEvent AppEvent::instance_installed{"instance-installed"};
inline constexpr AppEvent AppEvent::instance_mods_updated{"instance-mods-updated"};
inline constexpr AppEvent AppEvent::game_exit{"game-exit"};
inline constexpr AppEvent AppEvent::game_failure{"game-failure"};
inline constexpr AppEvent AppEvent::multiplayer_session{"multiplayer-session"};
inline constexpr AppEvent AppEvent::multiplayer_peer_progress{"multiplayer-peer-progress"};
inline constexpr AppEvent AppEvent::multiplayer_shutdown_error{"multiplayer-shutdown-error"};
inline constexpr AppEvent AppEvent::software_update_progress{"software-update-progress"};
inline constexpr AppEvent AppEvent::software_update_state{"software-update-state"};
inline constexpr AppEvent AppEvent::host_update_handoff{"host-update-handoff"};
inline constexpr AppEvent AppEvent::assistant_feedback_pending{"assistant-feedback-pending"};
inline constexpr AppEvent AppEvent::assistant_feedback_error{"assistant-feedback-error"};
inline constexpr AppEvent AppEvent::assistant_followup{"assistant-followup"};
inline constexpr AppEvent AppEvent::core_notification{"core-notification"};
inline constexpr AppEvent AppEvent::launcher_open{"launcher-open"};
inline constexpr AppEvent AppEvent::launcher_theme_changed{"launcher-theme-changed"};
inline constexpr AppEvent AppEvent::touch_bar_action{"touch-bar-action"};
inline constexpr AppEvent AppEvent::job_progress{"job-progress"};

class App {
 public:
  virtual ~App() = default;
  // The shared state, or null when the application holds none.
  virtual AppState* state() const = 0;
  // Emits an app event; failures to deliver are dropped.
  void emit(AppEvent event, const json::value& payload) const { deliver(event.name(), payload); }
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
  virtual const services::UpdateRuntime* update_runtime() const { return nullptr; }
  // Ends the application with this status (the offline-launch mode asks for
  // it when its game has ended); an application without that mode ignores it.
  virtual void exit(int status) const { (void)status; }
  // Runs the freshly installed `program` in place of this process; an
  // application that cannot ignores it.
  virtual void restart(std::string_view program) const { (void)program; }
  // Hides every window; failures are ignored.
  virtual void hide_windows() const {}

 protected:
  // Carries an event, by its name, to wherever this application shows events.
  virtual void deliver(std::string_view event, const json::value& payload) const = 0;
};

// An App built from parts: a state and an event callback.
class BasicApp : public App {
 public:
  using Emitter = std::function<void(std::string_view, const json::value&)>;
  BasicApp(std::shared_ptr<AppState> state, Emitter emitter)
      : state_(std::move(state)), emitter_(std::move(emitter)) {}
  AppState* state() const override { return state_.get(); }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }

 protected:
  void deliver(std::string_view event, const json::value& payload) const override;

 private:
  std::shared_ptr<AppState> state_;
  Emitter emitter_;
};

// Every app event.
inline constexpr AppEvent kAppEvents[] = {
    AppEvent::instances_changed,
    AppEvent::instance_installed,
    AppEvent::instance_mods_updated,
    AppEvent::game_exit,
    AppEvent::game_failure,
    AppEvent::multiplayer_session,
    AppEvent::multiplayer_peer_progress,
    AppEvent::multiplayer_shutdown_error,
    AppEvent::software_update_progress,
    AppEvent::software_update_state,
    AppEvent::host_update_handoff,
    AppEvent::assistant_feedback_pending,
    AppEvent::assistant_feedback_error,
    AppEvent::assistant_followup,
    AppEvent::core_notification,
    AppEvent::launcher_open,
    AppEvent::launcher_theme_changed,
    AppEvent::touch_bar_action,
    AppEvent::job_progress,
};

}  // namespace state
