#pragma once
// Reads the host's request lines from a descriptor: whole lines of valid
// UTF-8, each at most 1 MiB counted with its line feed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/line_protocol.h"

namespace rpc {

inline constexpr std::size_t kMaxLineBytes = base::kMaxRequestLineBytes;

class LineReader {
 public:
  // Reads from `fd`, which it does not own. A non-blocking descriptor makes
  // next() say `waiting` instead of blocking.
  explicit LineReader(int fd);

  enum class Status {
    line,      // `line` holds the bytes, line feed included when there was one
    too_long,  // the line was longer than the limit
    end,       // end of input, an input error or bytes that are not UTF-8
    waiting,   // no whole line yet and no input at hand; a later call goes on
  };
  struct Outcome {
    Status status;
    std::string line;
  };

  // The next line once it is complete. After `end` or `too_long` the
  // reader has nothing more to give.
  Outcome next();

 private:
  enum class Fill { data, end, error, waiting };
  Fill fill();
  Outcome stop(Status status);

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
  // The line read so far: its first limit + 1 bytes, its whole length, and
  // the check of its UTF-8 as the bytes arrived.
  std::string line_;
  std::size_t length_ = 0;
  class Utf8Check {
   public:
    bool feed(std::string_view bytes);
    bool complete() const { return pending_ == 0; }

   private:
    int pending_ = 0;
    unsigned char low_ = 0x80, high_ = 0xBF;
  };
  Utf8Check utf8_;
};

}  // namespace rpc
