#pragma once
// zlib for the save formats: bounded inflation of gzip and zlib streams, and
// a gzip encoder that writes straight into a file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace worlds {

enum class Compression { gzip, zlib };

enum class InflateError { open, read, damaged, too_large };

struct InflateFailure {
  InflateError kind;
  std::string text;  // the system's text for open and read failures
};

// Inflates one stream, holding at most `cap` bytes: one byte more is told
// apart as too large without being kept. Reads the compressed input in
// pieces, so a file is never held whole.
std::expected<std::string, InflateFailure> inflate_file(const std::filesystem::path& path,
                                                        Compression format, std::size_t cap);
std::expected<std::string, InflateFailure> inflate_bytes(std::string_view input, Compression format,
                                                         std::size_t cap);

// The first byte a stream read from the open descriptor inflates to, reading
// no more of it than that takes; `damaged` for a stream that is not of the
// format or yields nothing.
std::expected<char, InflateFailure> first_inflated_byte(int fd, Compression format);

// Compresses `bytes` as one gzip stream (default header) at `level` and
// writes it to the open descriptor; the error is the system's text.
Result<void> write_gzip(int fd, std::string_view bytes, int level);

// `bytes` as one gzip or zlib stream, in memory.
std::string compress(std::string_view bytes, Compression format, int level);

}  // namespace worlds
