#include "core/rpc/frame_writer.h"

#include "platform/file_descriptor.h"

namespace rpc {

std::uint64_t FrameWriter::submit(std::string_view frame, bool now) {
  std::unique_lock lock(mutex_);
  if (unusable_) return 0;
  const bool wait_in_line =
      writing_ || (!now && holds_ > 0 && waiting_.size() + frame.size() <= kHeldMost);
  std::string batch;
  try {
    if (wait_in_line || !waiting_.empty()) waiting_.append(frame);
    if (!wait_in_line) batch.swap(waiting_);
  } catch (...) {
    // A frame that could not even be queued leaves the writer unusable, as
    // a lock broken by a failing holder does: later frames are dropped.
    unusable_ = true;
    throw;
  }
  const std::uint64_t mine = ++handed_;
  if (wait_in_line) return mine;
  // Held answers, if any, go out first, in one write with this frame.
  write_out(lock, batch.empty() ? frame : std::string_view(batch), mine);
  return mine;
}

void FrameWriter::write_out(std::unique_lock<std::mutex>& lock, std::string_view first,
                            std::uint64_t through) {
  writing_ = true;
  bool written = true;
  std::string batch;
  std::string_view next = first;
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
}

void FrameWriter::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void FrameWriter::release() {
  std::unique_lock lock(mutex_);
  if (holds_ > 0) --holds_;
  if (holds_ > 0 || writing_ || waiting_.empty() || unusable_) return;
  std::string batch;
  batch.swap(waiting_);
  write_out(lock, batch, handed_);
}

void FrameWriter::write(std::string_view frame) {
  const std::uint64_t mine = submit(frame, true);
  if (mine == 0) return;
  std::unique_lock lock(mutex_);
  if (written_ >= mine) return;
  ++watchers_;
  written_cv_.wait(lock, [&] { return written_ >= mine || unusable_; });
  --watchers_;
}

void FrameWriter::hand_over(std::string_view frame) {
  (void)submit(frame, false);
}

}  // namespace rpc
