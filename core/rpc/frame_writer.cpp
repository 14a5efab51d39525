#include "core/rpc/frame_writer.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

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
  std::string_view rest = text;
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
