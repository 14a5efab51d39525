#include "core/rpc/frame_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/file_descriptor.h"

namespace rpc {
namespace {

// A write's buffer that grew for a burst is given back once the burst is
// out, instead of being held for the rest of the process.
constexpr std::size_t kKeptBuffer = 256 * 1024;

}  // namespace

FrameWriter::FrameWriter(boost::asio::any_io_executor loop, int fd)
    : fd_(fd), descriptor_(std::move(loop)) {
  boost::system::error_code error;
  descriptor_.assign(fd, error);
  const int flags = error ? -1 : ::fcntl(fd, F_GETFL);
  // A descriptor that is closed or cannot wait: every frame is lost, and the
  // first loss is reported as with any other failed write.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) failed_ = true;
}

FrameWriter::~FrameWriter() {
  // The descriptor belongs to whoever gave it.
  if (descriptor_.is_open()) (void)descriptor_.release();
}

void FrameWriter::write(std::string frame) {
  enqueue(std::move(frame), {}, false);
}

void FrameWriter::write_report(std::string_view key, std::string frame, bool final) {
  enqueue(std::move(frame), key, final);
}

void FrameWriter::enqueue(std::string frame, std::string_view key, bool final) {
  const bool replaceable = !key.empty() && !final;
  std::list<Piece> stale;  // let go after the lock
  bool report_failure = false, start = false;
  {
    std::lock_guard lock(mutex_);
    if (failed_) {
      report_failure = !std::exchange(broken_reported_, true);
    } else {
      if (auto found = key.empty() ? replaceable_.end() : replaceable_.find(std::string(key));
          found != replaceable_.end()) {
        line_bytes_ -= found->second->bytes.size();
        --line_frames_;
        stale.splice(stale.end(), line_, found->second);
        replaceable_.erase(found);
      }
      line_bytes_ += frame.size();
      ++line_frames_;
      if (!replaceable && !line_.empty() && !line_.back().replaceable) {
        line_.back().bytes += frame;
      } else {
        line_.push_back({std::move(frame), replaceable});
        if (replaceable) replaceable_.emplace(key, std::prev(line_.end()));
      }
      start = !std::exchange(writing_, true);
    }
  }
  // Posted, not written here: whatever else the loop hands in before it
  // gets to this goes out in the same write.
  if (start)
    boost::asio::post(descriptor_.get_executor(),
                      [self = shared_from_this()] { self->write_next(); });
  if (report_failure && broken_) broken_();
}

FrameWriter::Backlog FrameWriter::backlog() const {
  std::lock_guard lock(mutex_);
  return {line_frames_ + sending_frames_, line_bytes_ + sending_bytes_};
}

void FrameWriter::done_with_sent() {
  if (sending_.capacity() > kKeptBuffer) std::string().swap(sending_);
  sending_.clear();
  sent_ = 0;
}

bool FrameWriter::take_waiting() {
  std::list<Piece> taken;
  {
    std::lock_guard lock(mutex_);
    sending_frames_ = 0;
    sending_bytes_ = 0;
    if (line_.empty() || failed_) return false;
    taken.swap(line_);
    sending_frames_ = std::exchange(line_frames_, 0);
    sending_bytes_ = std::exchange(line_bytes_, 0);
    replaceable_.clear();
  }
  if (taken.size() == 1 && sending_.empty()) {
    sending_.swap(taken.front().bytes);
    return true;
  }
  sending_.reserve(sending_bytes_);
  for (const Piece& piece : taken) sending_ += piece.bytes;
  return true;
}

FrameWriter::Wrote FrameWriter::write_taken() {
  while (sent_ < sending_.size()) {
    const ssize_t wrote = platform::retry_on_eintr(
        [&] { return ::write(fd_, sending_.data() + sent_, sending_.size() - sent_); });
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wrote::no_room;
    if (wrote <= 0) return Wrote::failed;
    sent_ += static_cast<std::size_t>(wrote);
  }
  return Wrote::all;
}

void FrameWriter::write_next() {
  bool moved = false;  // a write took frames out
  for (;;) {
    if (sent_ == sending_.size()) {
      moved = moved || !sending_.empty();
      done_with_sent();
      if (!take_waiting()) {
        std::lock_guard lock(mutex_);
        // A frame handed in after take_waiting() looked found the writer
        // still busy, and relies on this pass to take it.
        if (!line_.empty() && !failed_) continue;
        writing_ = false;
        break;
      }
    }
    const Wrote wrote = write_taken();
    if (wrote == Wrote::all) continue;
    if (wrote == Wrote::failed) return fail();
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                           [self = shared_from_this()](boost::system::error_code error) {
                             if (error) return self->fail();
                             self->write_next();
                           });
    break;
  }
  if (moved && written_) written_();
}

void FrameWriter::fail() {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
    writing_ = false;
    report = !std::exchange(broken_reported_, true);
    line_.clear();
    line_frames_ = 0;
    line_bytes_ = 0;
    replaceable_.clear();
    sending_frames_ = 0;
    sending_bytes_ = 0;
  }
  done_with_sent();
  if (written_) written_();
  // The host has gone (EPIPE) or the stream is unusable: a core that can no
  // longer answer must not live on, or the host's waiting calls would sit out
  // their whole time limits.
  if (report && broken_) broken_();
}

void FrameWriter::flush(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (sent_ == sending_.size()) {
      done_with_sent();
      if (!take_waiting()) return;
    }
    switch (write_taken()) {
      case Wrote::all:
        continue;
      case Wrote::failed:
        return fail();
      case Wrote::no_room:
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd room{fd_, POLLOUT, 0};
    if (platform::retry_on_eintr(
            [&] { return ::poll(&room, 1, static_cast<int>(left.count())); }) <= 0)
      return;
  }
}

}  // namespace rpc
