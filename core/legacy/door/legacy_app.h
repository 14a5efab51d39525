#pragma once
// The application handle of the legacy window: events go to the pages as
// data through the window module (posted, never awaited), notifications to
// the system, window "main" is focused, minimised, restored or created
// through the module, and `exit` is an exit request.

#include <atomic>
#include <functional>
#include <memory>

#include "core/legacy/shell/shell_interface.h"
#include "core/state/app.h"

namespace legacy::door {

class LegacyApp final : public state::App {
 public:
  LegacyApp(std::shared_ptr<state::AppState> state, legacy::shell::Shell& shell,
            std::shared_ptr<const services::UpdateRuntime> updates,
            std::function<void(int)> request_exit, std::shared_ptr<std::atomic<bool>> main_open)
      : state_(std::move(state)),
        shell_(shell),
        updates_(std::move(updates)),
        request_exit_(std::move(request_exit)),
        main_open_(std::move(main_open)) {}

  state::AppState* state() const override { return state_.get(); }
  const services::UpdateRuntime* update_runtime() const override { return updates_.get(); }
  void notify(std::string_view title, std::string_view body) const override;
  void minimize_main_window() const override;
  void restore_main_window(bool create_when_missing) const override;
  void exit(int status) const override { request_exit_(status); }

 protected:
  void deliver(std::string_view event, const json::value& payload) const override;

 private:
  std::shared_ptr<state::AppState> state_;
  legacy::shell::Shell& shell_;
  std::shared_ptr<const services::UpdateRuntime> updates_;
  std::function<void(int)> request_exit_;
  std::shared_ptr<std::atomic<bool>> main_open_;
};

}  // namespace legacy::door
