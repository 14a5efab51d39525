#pragma once
// The one writer every outgoing frame passes through. Each frame is written
// and flushed whole under one lock, so frames from different threads never
// interleave; a frame that cannot be written is lost, and the first such
// loss is reported once.

#include <atomic>
#include <functional>
#include <string_view>

#include "core/base/guarded.h"

namespace rpc {

class FrameWriter {
 public:
  // Writes to `fd`, which it does not own.
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // One finished frame line (see frames.h). Never fails: a write error drops
  // the frame.
  void write(std::string_view frame);

  // Runs `broken` once, after the first frame that could not be written (an
  // interrupted write is retried, not a failure). Set before the first frame.
  void on_broken(std::function<void()> broken) { broken_ = std::move(broken); }

 private:
  base::Guarded<int> fd_;
  std::function<void()> broken_;
  std::atomic<bool> failed_{false};
};

}  // namespace rpc
