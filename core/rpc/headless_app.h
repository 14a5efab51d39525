#pragma once
// The application as the headless core runs it: no window, and the 19 app
// events forwarded to the host as event frames.

#include <memory>

#include "core/base/json_fwd.h"
#include "core/state/app.h"

namespace rpc {

class FrameWriter;

class HeadlessApp : public state::App {
 public:
  HeadlessApp(std::shared_ptr<state::AppState> state, std::shared_ptr<FrameWriter> writer,
              std::shared_ptr<const services::UpdateRuntime> updates = nullptr)
      : state_(std::move(state)), writer_(std::move(writer)), updates_(std::move(updates)) {}
  state::AppState* state() const override { return state_.get(); }
  const services::UpdateRuntime* update_runtime() const override { return updates_.get(); }
  // Runs `program` in this process, with the same environment and standard
  // streams, once the frames in line have left: a new ready line follows.
  // On the tasks' loop.
  void restart(std::string_view program) const override;
  // Ends the process once the frames in line have left (or the host has
  // not taken them in time); the state was saved by whoever asks. On the
  // tasks' loop.
  void exit(int status) const override;

 protected:
  // Hands the frame to the writer and returns at once.
  void deliver(std::string_view event, const json::value& payload) const override;

 private:
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<FrameWriter> writer_;
  std::shared_ptr<const services::UpdateRuntime> updates_;
};

}  // namespace rpc
