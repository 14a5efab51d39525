#include "core/rpc/frame_writer.h"

#include <unistd.h>

#include <cerrno>

namespace rpc {

void FrameWriter::write(std::string_view frame) {
  auto fd = fd_.lock();
  if (!fd) return;
  // One write call usually takes the whole frame; a pipe may accept less, and
  // the rest follows before the lock is let go.
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t written = ::write(**fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone (EPIPE) or the stream is unusable
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace rpc
