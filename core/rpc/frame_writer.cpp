#include "core/rpc/frame_writer.h"

#include "platform/file_descriptor.h"

namespace rpc {

void FrameWriter::write(std::string_view frame) {
  bool written = false;
  {
    auto fd = fd_.lock();
    if (!fd) return;
    // One write call usually takes the whole frame; a pipe may accept less, and
    // the rest follows before the lock is let go.
    written = platform::write_all(**fd, frame);
  }
  // The host has gone (EPIPE) or the stream is unusable: a core that can no
  // longer answer must not live on, or the host's waiting calls would sit out
  // their whole time limits.
  if (!written && !failed_.exchange(true) && broken_) broken_();
}

}  // namespace rpc
