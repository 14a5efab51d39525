#pragma once
// Deflate streams compressed on every core and handed back in the order
// they were queued. A stream is cut into chunks of `kChunk` bytes. A stream
// of one chunk is compressed whole by libdeflate; the chunks of a longer one
// by zlib, each primed with the 32 KiB of the stream before it and ended on
// a byte boundary by a sync flush, the last one ending the stream, so that
// their outputs laid end to end are one Deflate stream at the same level.
// The chunks in flight are bounded (`capacity`), and so is the memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.h"

namespace worlds {

class ParallelDeflate {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kWindow = 32 * 1024;

  // `threads` 0: one per core, at most 16.
  explicit ParallelDeflate(int level, unsigned threads = 0);
  ~ParallelDeflate();  // lets the chunks in flight finish, then its threads go
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Chunks queued and not taken back yet; `submit` waits for none, so the
  // caller takes the oldest back first when this reaches `capacity`.
  std::size_t pending() const { return pending_; }
  std::size_t capacity() const { return capacity_; }

  // Queues `input`, the next chunk of a stream: `window` is the end of the
  // stream's previous chunk (at most kWindow bytes; empty for the first);
  // `first` and `last` say where in its stream the chunk is.
  void submit(std::string input, std::string_view window, bool first, bool last);
  // The compressed bytes of the oldest chunk not taken back, once they are made.
  Result<std::string> take();

 private:
  struct Job;
  void work();

  int level_;
  std::size_t capacity_;
  std::size_t pending_ = 0;  // the caller's
  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  std::deque<std::shared_ptr<Job>> waiting_;  // for a thread
  std::deque<std::shared_ptr<Job>> order_;    // the caller's: queued, not taken
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace worlds
