#pragma once
// An App that records what the core asks of the application (events, window
// requests, notices, exits), safe to read while other threads emit.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/state/app.h"

namespace test_support {

class RecordingApp : public state::App {
 public:
  using Event = std::pair<std::string, json::value>;

  explicit RecordingApp(std::shared_ptr<state::AppState> state = nullptr)
      : state_(std::move(state)) {}

  state::AppState* state() const override { return state_.get(); }
  std::optional<bool> main_window_focused() const override { return focused; }
  void notify(std::string_view title, std::string_view body) const override;
  void minimize_main_window() const override;
  void restore_main_window(bool create_when_missing) const override;
  std::optional<MonitorSize> main_window_monitor_size() const override { return monitor; }
  const services::UpdateRuntime* update_runtime() const override { return updates; }
  void exit(int status) const override;

  // Waits until an event of this name has come; false after `limit`.
  bool wait_for(std::string_view name,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every event so far, after waiting for one of this name.
  std::vector<Event> until(std::string_view name) const {
    wait_for(name);
    return events();
  }

  std::vector<Event> events() const;
  std::vector<std::string> names() const;
  std::vector<std::string> notices() const;  // "title|body"
  std::vector<bool> restores() const;
  std::vector<int> exits() const;
  // Waits until `count` exit requests have come; false after `limit`. An
  // exit is asked for after the events that announce it.
  bool wait_for_exits(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  int minimized() const;
  // Forgets what was recorded so far.
  void clear() const;

  // What the application answers; set before the core runs.
  std::optional<bool> focused;
  std::optional<MonitorSize> monitor;
  const services::UpdateRuntime* updates = nullptr;

 protected:
  void deliver(std::string_view event, const json::value& payload) const override;

 private:
  std::shared_ptr<state::AppState> state_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Event> events_;
  mutable std::vector<std::string> notices_;
  mutable std::vector<bool> restores_;
  mutable std::vector<int> exits_;
  mutable int minimized_ = 0;
};

}  // namespace test_support
