#include "core/rpc/frame_writer.h"

#include <nlohmann/json.hpp>

#include "platform/file_descriptor.h"

namespace rpc {

std::string frame_text(const nlohmann::json& frame) {
  std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

void FrameWriter::write(const nlohmann::json& frame) {
  std::string text;
  try {
    text = frame_text(frame);
  } catch (...) {
    return;
  }
  auto fd = fd_.lock();
  if (!fd) return;
  // One write call usually takes the whole frame; a pipe may accept less, and
  // the rest follows before the lock is let go.
  // A failure means the host has gone (EPIPE) or the stream is unusable.
  (void)platform::write_all(**fd, text);
}

}  // namespace rpc
