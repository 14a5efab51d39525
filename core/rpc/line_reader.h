#pragma once
// Reads the host's request lines from a descriptor: whole lines of valid
// UTF-8, each at most 1 MiB counted with its line feed.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/base/line_protocol.h"

namespace rpc {

inline constexpr std::size_t kMaxLineBytes = base::kMaxRequestLineBytes;

class LineReader {
 public:
  // Reads from `fd`, which it does not own.
  explicit LineReader(int fd);

  enum class Status {
    line,      // `line` holds the bytes, line feed included when there was one
    too_long,  // the line was longer than the limit
    end,       // end of input, an input error or bytes that are not UTF-8
  };
  struct Outcome {
    Status status;
    std::string line;
  };

  // Blocks until the next line is complete. After `end` or `too_long` the
  // reader has nothing more to give.
  Outcome next();

  // Runs `waiting` each time the reader is about to wait for more input:
  // every line before it has been handed out, and no more are at hand.
  void before_waiting(std::function<void()> waiting) { waiting_ = std::move(waiting); }

 private:
  enum class Fill { data, end, error };
  Fill fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
  std::function<void()> waiting_;
};

}  // namespace rpc
