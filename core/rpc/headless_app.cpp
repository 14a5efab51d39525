#include "core/rpc/headless_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"

namespace rpc {

// The payload is already a JSON value: a text that is not JSON arrives as
// the JSON string it is, never re-read as JSON.
void HeadlessApp::deliver(std::string_view event, const json::value& payload) const {
  writer_->write(event_frame(event, payload));
}

void HeadlessApp::exit(int status) const {
  std::_Exit(status);
}

void HeadlessApp::restart(std::string_view program) const {
  const std::string path(program);
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), arguments);  // returns only when the start failed
}

}  // namespace rpc
