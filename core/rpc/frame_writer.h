#pragma once
// The one writer every outgoing frame passes through. Each frame is written
// and flushed whole under one lock, so frames from different threads never
// interleave; a frame that cannot be written is lost without a word.

#include <string_view>

#include "core/state/guarded.h"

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

 private:
  Guarded<int> fd_;
};

}  // namespace rpc
