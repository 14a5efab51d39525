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

}  // namespace

// Checks UTF-8 as the bytes arrive, so a line need not be kept whole to be
// checked: shortest forms only, no surrogates, nothing above U+10FFFF.
bool LineReader::Utf8Check::feed(std::string_view bytes) {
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

LineReader::LineReader(int fd) : fd_(fd), buffer_(kReadChunk) {}

LineReader::Fill LineReader::fill() {
  start_ = 0;
  end_ = 0;
  const ssize_t got =
      platform::retry_on_eintr([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::waiting;
  if (got < 0) return Fill::error;  // a closed or invalid descriptor included
  if (got == 0) return Fill::end;
  end_ = static_cast<std::size_t>(got);
  return Fill::data;
}

LineReader::Outcome LineReader::stop(Status status) {
  finished_ = true;
  line_ = std::string();
  return Outcome{status, {}};
}

LineReader::Outcome LineReader::next() {
  if (finished_) return {Status::end, {}};
  // Hands out the line read so far and starts the next one.
  auto whole = [&] {
    Outcome outcome{Status::line, std::move(line_)};
    line_ = std::string();
    length_ = 0;
    utf8_ = Utf8Check();
    return outcome;
  };
  for (;;) {
    if (start_ == end_) {
      const Fill filled = fill();
      if (filled == Fill::data) continue;
      if (filled == Fill::waiting) return {Status::waiting, {}};
      if (filled == Fill::error || length_ == 0 || !utf8_.complete()) return stop(Status::end);
      // The last line may end without a line feed.
      if (length_ > kMaxLineBytes) return stop(Status::too_long);
      finished_ = true;
      return whole();
    }
    const char* begin = buffer_.data() + start_;
    std::size_t available = end_ - start_;
    const void* newline = std::memchr(begin, '\n', available);
    std::size_t take = newline
                           ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1
                           : available;
    std::string_view piece(begin, take);
    start_ += take;
    if (!utf8_.feed(piece)) return stop(Status::end);
    if (line_.size() <= kMaxLineBytes)
      line_.append(piece.substr(0, kMaxLineBytes + 1 - line_.size()));
    length_ += take;
    if (newline) {
      if (!utf8_.complete()) return stop(Status::end);
      if (length_ > kMaxLineBytes) return stop(Status::too_long);
      return whole();
    }
  }
}

}  // namespace rpc
