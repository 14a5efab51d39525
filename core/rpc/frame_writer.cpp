#include "core/rpc/frame_writer.h"

#include "platform/file_descriptor.h"

namespace rpc {

void FrameWriter::write(std::string_view frame) {
  auto fd = fd_.lock();
  if (!fd) return;
  // One write call usually takes the whole frame; a pipe may accept less, and
  // the rest follows before the lock is let go.
  // A failure means the host has gone (EPIPE) or the stream is unusable.
  (void)platform::write_all(**fd, frame);
}

}  // namespace rpc
