#pragma once
// The one writer every outgoing frame passes through. Each frame is written
// and flushed whole under one lock, so frames from different threads never
// interleave; a frame that cannot be written is lost without a word.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/state/guarded.h"

namespace rpc {

// Compact UTF-8 with members in ascending byte order of their keys at every
// depth, followed by one line feed. Text that is not UTF-8 is written with
// replacement characters rather than losing the frame.
std::string frame_text(const nlohmann::json& frame);

class FrameWriter {
 public:
  // Writes to `fd`, which it does not own.
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Never fails: errors of serialising or writing drop the frame.
  void write(const nlohmann::json& frame);

 private:
  Guarded<int> fd_;
};

}  // namespace rpc
