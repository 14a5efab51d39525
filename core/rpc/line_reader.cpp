#include "core/rpc/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/file_descriptor.h"

namespace rpc {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Checks UTF-8 as the bytes arrive, so a line need not be kept whole to be
// checked: shortest forms only, no surrogates, nothing above U+10FFFF.
class Utf8Check {
 public:
  bool feed(std::string_view bytes) {
    for (unsigned char byte : bytes) {
      if (pending_ == 0) {
        if (byte < 0x80) continue;
        if (byte >= 0xC2 && byte <= 0xDF) {
          pending_ = 1, low_ = 0x80, high_ = 0xBF;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
          pending_ = 2;
          low_ = byte == 0xE0 ? 0xA0 : 0x80;
          high_ = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
          pending_ = 3;
          low_ = byte == 0xF0 ? 0x90 : 0x80;
          high_ = byte == 0xF4 ? 0x8F : 0xBF;
        } else {
          return false;
        }
        continue;
      }
      if (byte < low_ || byte > high_) return false;
      low_ = 0x80, high_ = 0xBF;
      --pending_;
    }
    return true;
  }
  bool complete() const { return pending_ == 0; }

 private:
  int pending_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
};

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(kReadChunk) {}

LineReader::Fill LineReader::fill() {
  start_ = 0;
  end_ = 0;
  if (waiting_) waiting_();
  const ssize_t got =
      platform::retry_on_eintr([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
  if (got < 0) return Fill::error;  // a closed or invalid descriptor included
  if (got == 0) return Fill::end;
  end_ = static_cast<std::size_t>(got);
  return Fill::data;
}

LineReader::Outcome LineReader::next() {
  if (finished_) return {Status::end, {}};
  std::string line;
  std::size_t length = 0;  // of the whole line; only the first limit + 1 bytes are kept
  Utf8Check utf8;
  auto stop = [&](Status status) {
    finished_ = true;
    return Outcome{status, {}};
  };
  for (;;) {
    if (start_ == end_) {
      Fill filled = fill();
      if (filled == Fill::data) continue;
      if (filled == Fill::error || length == 0 || !utf8.complete()) return stop(Status::end);
      // The last line may end without a line feed.
      if (length > kMaxLineBytes) return stop(Status::too_long);
      finished_ = true;
      return {Status::line, std::move(line)};
    }
    const char* begin = buffer_.data() + start_;
    std::size_t available = end_ - start_;
    const void* newline = std::memchr(begin, '\n', available);
    std::size_t take = newline
                           ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1
                           : available;
    std::string_view piece(begin, take);
    start_ += take;
    if (!utf8.feed(piece)) return stop(Status::end);
    if (line.size() <= kMaxLineBytes) line.append(piece.substr(0, kMaxLineBytes + 1 - line.size()));
    length += take;
    if (newline) {
      if (!utf8.complete()) return stop(Status::end);
      if (length > kMaxLineBytes) return stop(Status::too_long);
      return {Status::line, std::move(line)};
    }
  }
}

}  // namespace rpc
