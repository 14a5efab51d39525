#include "core/rpc/headless_app.h"

#include <algorithm>

#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"

namespace rpc {

// The payload is already a JSON value: a text that is not JSON arrives as
// the JSON string it is, never re-read as JSON.
void HeadlessApp::deliver(std::string_view event, const json::value& payload) const {
  writer_->write(event_frame(event, payload));
}

}  // namespace rpc
