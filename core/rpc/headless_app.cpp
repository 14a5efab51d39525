#include "core/rpc/headless_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/base/json.h"
#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"

namespace rpc {
namespace {

// How long the frames still in line may take to leave when the process
// ends: a host that has stopped reading does not hold the end up.
constexpr std::chrono::seconds kLastFramesPatience{1};

// The standard streams as the program that replaces this one expects them.
void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

// The payload is already a JSON value: a text that is not JSON arrives as
// the JSON string it is, never re-read as JSON. A job's progress report that
// the host has not taken yet gives way to the job's next one under the same
// label, which only moves its counts on; a new label (a step, a message) is
// never lost to a later one.
void HeadlessApp::deliver(std::string_view event, const json::value& payload) const {
  std::string frame = event_frame(event, payload);
  if (event == state::AppEvent::job_progress.name()) {
    const auto id = json::text_member(payload, "id");
    const json::value* done = json::member(payload, "done");
    if (id && done && done->is_bool()) {
      std::string key = std::string(*id) + '\n';
      key += json::text_member(payload, "label").value_or("");
      return writer_->write_report(key, std::move(frame), done->as_bool());
    }
  }
  writer_->write(std::move(frame));
}

void HeadlessApp::exit(int status) const {
  writer_->flush(kLastFramesPatience);
  std::_Exit(status);
}

void HeadlessApp::restart(std::string_view program) const {
  writer_->flush(kLastFramesPatience);
  const std::string path(program);
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  set_blocking(STDIN_FILENO, true);
  set_blocking(STDOUT_FILENO, true);
  ::execv(path.c_str(), arguments);  // returns only when the start failed
  set_blocking(STDIN_FILENO, false);
  set_blocking(STDOUT_FILENO, false);
}

}  // namespace rpc
