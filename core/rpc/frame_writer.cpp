#include "core/rpc/frame_writer.h"

#include "platform/file_descriptor.h"

namespace rpc {

std::uint64_t FrameWriter::submit(std::string_view frame) {
  std::unique_lock lock(mutex_);
  if (unusable_) return 0;
  if (writing_) {
    try {
      waiting_.append(frame);
    } catch (...) {
      // A frame that could not even be queued leaves the writer unusable, as
      // a lock broken by a failing holder does: later frames are dropped.
      unusable_ = true;
      throw;
    }
    return ++handed_;
  }
  const std::uint64_t mine = ++handed_;
  writing_ = true;
  std::string batch;
  bool written = true;
  std::string_view next = frame;
  std::uint64_t through = mine;
  for (;;) {
    lock.unlock();
    // One write call usually takes the whole batch; a pipe may accept less,
    // and the rest follows before the next batch is taken.
    written = platform::write_all(fd_, next) && written;
    lock.lock();
    written_ = through;
    if (watchers_ > 0) written_cv_.notify_all();
    if (waiting_.empty() || unusable_) break;
    batch.clear();
    batch.swap(waiting_);
    next = batch;
    through = handed_;
  }
  writing_ = false;
  // The host has gone (EPIPE) or the stream is unusable: a core that can no
  // longer answer must not live on, or the host's waiting calls would sit out
  // their whole time limits.
  const bool report = !written && !failed_;
  if (!written) failed_ = true;
  lock.unlock();
  if (report && broken_) broken_();
  return mine;
}

void FrameWriter::write(std::string_view frame) {
  const std::uint64_t mine = submit(frame);
  if (mine == 0) return;
  std::unique_lock lock(mutex_);
  if (written_ >= mine) return;
  ++watchers_;
  written_cv_.wait(lock, [&] { return written_ >= mine || unusable_; });
  --watchers_;
}

void FrameWriter::hand_over(std::string_view frame) {
  (void)submit(frame);
}

}  // namespace rpc
