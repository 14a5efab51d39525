#pragma once
// A streaming ZIP writer of our own over zlib, for archives the launcher
// makes: Deflate entries, each with the ZIP64 extra field whatever its size,
// a fixed 1980-01-01 00:00 time and regular-file permissions of its own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/file_descriptor.h"

typedef struct z_stream_s z_stream;

namespace worlds {

class Writer {
 public:
  // Creates `path` as a new file; an existing one is an error (system text).
  static Result<Writer> create(const std::filesystem::path& path, int level);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  Result<void> begin_entry(std::string_view name);
  Result<void> write(std::string_view bytes);
  Result<void> end_entry();
  // An entry whose Deflate stream is made elsewhere: its bytes are written
  // as they come, its length and CRC given at its end.
  Result<void> begin_deflated(std::string_view name);
  Result<void> write_deflated(std::string_view compressed);
  Result<void> end_deflated(std::uint64_t size, std::uint32_t crc);
  // Writes the central directory and flushes the file to disk.
  Result<void> finish();

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0, compressed = 0, size = 0;
    std::uint32_t crc = 0;
  };
  Writer(platform::FileDescriptor file, int level);
  Result<void> emit(std::string_view bytes);
  Result<void> deflate_out(int flush);
  Result<void> patch_sizes(const Entry& entry);

  platform::FileDescriptor file_;
  int level_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<z_stream> stream_;
  bool in_entry_ = false;
  std::vector<char> out_;
};

}  // namespace worlds
