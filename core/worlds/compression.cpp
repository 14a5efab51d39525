/*
 * Wraps zlib for whole streams in gzip or zlib format. Both bounded readers cut their input into
 * pieces and push them through one Inflater, which appends to the caller's string and refuses to
 * go past the cap. They succeed only if the stream's own end marker was reached, so a truncated
 * input counts as damaged, and bytes after the end are ignored. first_inflated_byte() drives zlib
 * itself because it needs just one byte. In the other direction, write_gzip() compresses in memory
 * and then writes to the descriptor.
 */
#include "core/worlds/compression.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "platform/file_descriptor.h"

namespace worlds {
namespace {

// Size of each input piece and of the output buffer. It keeps the casts to zlib's uInt lossless.
constexpr std::size_t kPiece = 64 * 1024;

int window_bits(Compression format) {
  // 15 is zlib's largest window; adding 16 selects the gzip header and trailer in place of the
  // zlib ones.
  return format == Compression::gzip ? 15 + 16 : 15;
}

// Owns one zlib inflate state. It must not be copied: two objects would release the same state,
// and zlib's state also refers back to the z_stream it was set up with. Callers check ok() before
// feeding and stop once finished() is true.
class Inflater {
 public:
  explicit Inflater(Compression format) {
    ok_ = inflateInit2(&stream_, window_bits(format)) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  bool finished() const { return finished_; }

  // Feeds one piece of input; false when the stream is damaged or larger than the cap.
  std::expected<void, InflateError> feed(std::string_view input, std::string& out,
                                         std::size_t cap) {
    // zlib does not write through next_in; the cast only satisfies its non-const pointer type.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<char, kPiece> buffer;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      // out never exceeds cap, so cap - out.size() cannot wrap, provided the caller starts with a
      // string within the cap. With a cap of 100000 and a first round of 65536 bytes, the second
      // may add at most 34464.
      std::size_t produced = buffer.size() - stream_.avail_out;
      // Told apart as too large before it is kept: a stream at the cap never
      // makes the buffer grow once more for the byte past it.
      if (produced > cap - out.size()) return std::unexpected(InflateError::too_large);
      out.append(buffer.data(), produced);
      if (status == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (status == Z_BUF_ERROR) break;  // wants more input
      if (status != Z_OK) return std::unexpected(InflateError::damaged);
      // Input used up with room left in the buffer means zlib has nothing more to give. A full
      // buffer may hide pending output, so the loop goes round again and may then end with
      // Z_BUF_ERROR, which is no damage here.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    return {};
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace

// The system's error text is filled in only for open and read failures; the other kinds leave it
// empty.
std::expected<std::string, InflateFailure> inflate_file(const std::filesystem::path& path,
                                                        Compression format, std::size_t cap) {
  platform::FileDescriptor file(
      platform::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid())
    return std::unexpected(InflateFailure{InflateError::open, base::last_os_error()});
  Inflater inflater(format);
  if (!inflater.ok()) return std::unexpected(InflateFailure{InflateError::damaged, {}});
  std::string out;
  std::array<char, kPiece> piece;
  for (;;) {
    ssize_t got =
        platform::retry_on_eintr([&] { return ::read(file.get(), piece.data(), piece.size()); });
    if (got < 0) return std::unexpected(InflateFailure{InflateError::read, base::last_os_error()});
    // End of file before the stream's end leaves finished() false, so an empty or cut-off file is
    // reported as damaged below.
    if (got == 0) break;
    auto fed = inflater.feed({piece.data(), static_cast<std::size_t>(got)}, out, cap);
    if (!fed) return std::unexpected(InflateFailure{fed.error(), {}});
    if (inflater.finished()) break;
  }
  if (!inflater.finished()) return std::unexpected(InflateFailure{InflateError::damaged, {}});
  return out;
}

std::expected<std::string, InflateFailure> inflate_bytes(std::string_view input, Compression format,
                                                         std::size_t cap) {
  Inflater inflater(format);
  if (!inflater.ok()) return std::unexpected(InflateFailure{InflateError::damaged, {}});
  std::string out;
  // Empty input never enters the loop and ends as damaged, as an empty file does in
  // inflate_file().
  while (!input.empty() && !inflater.finished()) {
    std::string_view piece = input.substr(0, kPiece);
    input.remove_prefix(piece.size());
    auto fed = inflater.feed(piece, out, cap);
    if (!fed) return std::unexpected(InflateFailure{fed.error(), {}});
  }
  if (!inflater.finished()) return std::unexpected(InflateFailure{InflateError::damaged, {}});
  return out;
}

// Reads from the descriptor's current position, moves it forward and leaves the descriptor open.
std::expected<char, InflateFailure> first_inflated_byte(int fd, Compression format) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits(format)) != Z_OK)
    return std::unexpected(InflateFailure{InflateError::damaged, {}});
  // The deleter only releases zlib's internal state; the z_stream itself is on the stack. It is
  // set up after a successful init, so each later return cleans up.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> owned(&stream, &inflateEnd);
  char first = 0;
  stream.next_out = reinterpret_cast<Bytef*>(&first);
  stream.avail_out = 1;
  std::array<char, 4096> piece;
  for (;;) {
    ssize_t got = platform::retry_on_eintr([&] { return ::read(fd, piece.data(), piece.size()); });
    if (got < 0) return std::unexpected(InflateFailure{InflateError::read, base::last_os_error()});
    if (got == 0) break;
    stream.next_in = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(got);
    // Runs until the input piece or the one byte of output is used up.
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Tested before the status, because a stream of exactly one byte can deliver it together with
    // Z_STREAM_END. A stream that ends without output leaves avail_out at 1 and falls through to
    // damaged.
    if (stream.avail_out == 0) return first;
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  return std::unexpected(InflateFailure{InflateError::damaged, {}});
}

std::string compress(std::string_view bytes, Compression format, int level) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, window_bits(format), 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The bound depends on the level and wrapper, so it is asked for after deflateInit2. A buffer of
  // that size is what lets one Z_FINISH call do the work; the string is then cut to the bytes
  // produced.
  out.resize(deflateBound(&stream, bytes.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The packed stream is held whole in memory before the first write. A failed write can leave part
// of it in the file, and the descriptor stays open for the caller.
Result<void> write_gzip(int fd, std::string_view bytes, int level) {
  std::string packed = compress(bytes, Compression::gzip, level);
  if (!platform::write_all(fd, packed)) return fail(base::last_os_error());
  return {};
}

}  // namespace worlds
