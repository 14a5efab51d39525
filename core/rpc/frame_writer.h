#pragma once
// The one writer every outgoing frame passes through. Frames go out whole,
// one after another, in the order they were handed in, so frames from
// different threads never interleave; a frame that cannot be written is lost,
// and the first such loss is reported once.
//
// Whoever finds the writer idle writes; frames handed in meanwhile wait in
// line, and the thread that is writing takes them along in its next write
// before it lets the writer go. A frame is thus never later than it would be
// behind a plain lock, while a burst of answers costs one write (and one
// wake-up of the host) instead of one each, and no request task sleeps on
// another's write.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace rpc {

class FrameWriter {
 public:
  // Writes to `fd`, which it does not own.
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // One finished frame line (see frames.h); returns once it has been written
  // (or lost). Never fails: a write error drops the frame.
  void write(std::string_view frame);
  // The same frame hand-off, returning as soon as the frame is in line: the
  // thread that is writing sends it before it lets the writer go. For
  // answers, whose tasks have nothing left to do but end.
  void hand_over(std::string_view frame);

  // While held, answers handed over wait in line instead of going out, so
  // that the answers to requests read together leave in one write. The last
  // release writes them, as does any frame passed to write() and a line
  // that has grown past kHeldMost. Holds nest.
  void hold();
  void release();
  static constexpr std::size_t kHeldMost = 64 * 1024;

  // Runs `broken` once, after the first frame that could not be written (an
  // interrupted write is retried, not a failure). Set before the first frame.
  void on_broken(std::function<void()> broken) { broken_ = std::move(broken); }

 private:
  // Puts the frame in line, or writes it and all that line up behind it when
  // the writer is idle; its number in line, 0 when it was dropped.
  std::uint64_t submit(std::string_view frame, bool now);
  // With the lock held and the writer idle: writes `first` (frames up to
  // number `through`), then whatever lined up meanwhile, and lets the writer go.
  void write_out(std::unique_lock<std::mutex>& lock, std::string_view first, std::uint64_t through);

  const int fd_;
  std::function<void()> broken_;
  bool failed_ = false;  // under mutex_

  std::mutex mutex_;
  std::condition_variable written_cv_;
  std::string waiting_;        // frames in line, whole, in the order handed in
  bool writing_ = false;       // a thread is writing, and takes `waiting_` along
  bool unusable_ = false;      // a holder failed while holding the lock: frames are dropped
  std::uint64_t handed_ = 0;   // frames handed in so far
  std::uint64_t written_ = 0;  // of those, the ones written (or lost) so far
  int watchers_ = 0;           // threads waiting in write() for their frame
  int holds_ = 0;              // answers wait in line while above zero
};

}  // namespace rpc
