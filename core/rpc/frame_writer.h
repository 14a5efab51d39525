#pragma once
// The one writer every outgoing frame passes through. Frames go out whole, in
// the order they were handed in, so frames from different threads never
// interleave.
//
// The tasks' loop does the writing, one write at a time: frames handed in
// meanwhile wait in line and leave together in the next write, so a burst of
// answers costs one write (and one wake-up of the host). No thread ever
// waits for the host. While a report waits in line, a later report on the
// same thing takes its place, so a host that reads slowly gets the latest
// state instead of a queue that grows for as long as it is away.
//
// A frame that cannot be written is lost, and so is every later one; the
// first loss is reported once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rpc {

class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  // Writes to `fd` (not owned) on `loop`, which must run on one thread. The
  // descriptor is made non-blocking: the loop waits until the host has room.
  FrameWriter(boost::asio::any_io_executor loop, int fd);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // One finished frame line (see frames.h), from any thread.
  void write(std::string frame);
  // A report on what `key` names: the report on the same key that still
  // waits in line is dropped, and this one goes to the end of the line, so
  // that it still follows every frame handed in before it. A `final` report
  // is never dropped (a job's last report stays when the job is started
  // again under its id).
  void write_report(std::string_view key, std::string frame, bool final);

  // Frames handed in and not yet out (written or dropped), and their bytes.
  struct Backlog {
    std::size_t frames = 0, bytes = 0;
  };
  Backlog backlog() const;

  // Runs `written` on the loop each time a write has taken frames out.
  void on_written(std::function<void()> written) { written_ = std::move(written); }
  // Runs `broken` once, after the first frame that could not be written (an
  // interrupted write is retried, not a failure). Set before the first frame.
  void on_broken(std::function<void()> broken) { broken_ = std::move(broken); }

  // For the process's last moments, on the loop's thread: writes whatever
  // waits, giving the host up to `patience` to take it.
  void flush(std::chrono::milliseconds patience);

 private:
  void enqueue(std::string frame, std::string_view key, bool final);
  // On the loop: writes what is taken, then takes what waits, until the
  // line is empty or the host has no room (then it waits for room).
  void write_next();
  // Clears `sending_`, whose frames are all out.
  void done_with_sent();
  // Moves every waiting frame into `sending_`; false when none waits.
  bool take_waiting();
  // The outcome of writing `sending_` from `sent_` on.
  enum class Wrote { all, no_room, failed };
  Wrote write_taken();
  void fail();

  const int fd_;
  boost::asio::posix::stream_descriptor descriptor_;  // for the loop's wait for room
  std::function<void()> written_;
  std::function<void()> broken_;

  mutable std::mutex mutex_;
  // Frames waiting, under mutex_: a run of frames nothing replaces shares
  // one piece, a report a later one may replace has a piece of its own.
  struct Piece {
    std::string bytes;
    bool replaceable = false;
  };
  std::list<Piece> line_;
  std::size_t line_frames_ = 0, line_bytes_ = 0;
  std::unordered_map<std::string, std::list<Piece>::iterator> replaceable_;
  std::size_t sending_frames_ = 0, sending_bytes_ = 0;  // taken into `sending_`, not yet out
  bool writing_ = false;                                // write_next() is posted or waits for room
  bool failed_ = false;
  bool broken_reported_ = false;

  // The frames of the write under way; only the loop touches them.
  std::string sending_;
  std::size_t sent_ = 0;
};

}  // namespace rpc
