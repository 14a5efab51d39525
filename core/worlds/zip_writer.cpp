/*
 * Writes a new ZIP file from front to back, with ZIP64 sizes for its entries. An entry is fed
 * either plain bytes, through begin_entry, write and end_entry, or ready-made Deflate data,
 * through begin_deflated, write_deflated and end_deflated. One entry is open at a time and is the
 * last in entries_, which later supplies the central directory. position_ counts appended bytes
 * and gives the recorded offsets. finish comes last, after the final entry has ended, and closes
 * the file.
 */
#include "core/worlds/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>

namespace worlds {
namespace {

constexpr std::uint16_t kVersion = 45;                  // ZIP64
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersion;  // Unix
// Tells readers that names are UTF-8; the names are written as given, without a check.
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kTime = 0;                        // 00:00:00
// The year counts from 1980 in the bits from 9 up, the month starts at bit 5 and the day at bit 0,
// which makes 33. With a fixed date and time, no file times enter the archive.
constexpr std::uint16_t kDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// The Unix mode, a regular file with permissions 0644, sits in the upper half of the external
// attributes.
constexpr std::uint32_t kRegularFile = 0100644u << 16;
constexpr std::size_t kOutPiece = 64 * 1024;

// ZIP numbers are little-endian: 0x1234 goes out as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Writer::Writer(platform::FileDescriptor file, int level)
    : file_(std::move(file)),
      level_(level),
      stream_(std::make_unique<z_stream>()),
      out_(kOutPiece) {}

// zlib's state points back at its z_stream, so the stream lives on the heap, where a move of the
// Writer leaves its address unchanged.
Writer::Writer(Writer&& other) noexcept = default;

// Frees zlib's state when an error left an entry open; end_entry clears the flag after freeing it.
Writer::~Writer() {
  if (in_entry_) deflateEnd(stream_.get());
}

// O_EXCL makes an existing file an error, so nothing is overwritten.
Result<Writer> Writer::create(const std::filesystem::path& path, int level) {
  platform::FileDescriptor file(platform::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
  if (!file.valid()) return fail(base::last_os_error());
  return Writer(std::move(file), level);
}

// All appended bytes pass through here, which keeps position_ equal to the file's end. Patches use
// pwrite and must not count.
Result<void> Writer::emit(std::string_view bytes) {
  if (!platform::write_all(file_.get(), bytes)) return fail(base::last_os_error());
  position_ += bytes.size();
  return {};
}

Result<void> Writer::begin_entry(std::string_view name) {
  KS_TRY(begin_deflated(name));
  *stream_ = z_stream{};
  // The negative window size asks for raw Deflate with a 32 KiB window and no zlib header, the
  // form a ZIP entry holds.
  if (deflateInit2(stream_.get(), level_, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("zlib: " + std::string(stream_->msg ? stream_->msg : "deflateInit2"));
  in_entry_ = true;
  return {};
}

Result<void> Writer::begin_deflated(std::string_view name) {
  Entry entry;
  entry.name = std::string(name);
  entry.offset = position_;
  // Sizes and CRC are patched in when the entry ends: the file is ours and
  // seekable, so readers need no data descriptor.
  std::string header;
  put32(header, 0x04034b50);
  put16(header, kVersion);
  put16(header, kUtf8Names);
  put16(header, kDeflate);
  put16(header, kTime);
  put16(header, kDate);
  put32(header, 0);  // CRC
  // All ones in both 32-bit size fields send readers to the ZIP64 extra field after the name.
  put32(header, 0xFFFFFFFF);
  put32(header, 0xFFFFFFFF);
  // The field has 16 bits, so a name may be at most 65,535 bytes long.
  put16(header, static_cast<std::uint16_t>(name.size()));
  // The extra field is 20 bytes: 4 for its tag and length, 16 for two 64-bit sizes, zero until
  // patch_sizes fills them in.
  put16(header, 20);
  header.append(name);
  put16(header, 0x0001);
  put16(header, 16);
  put64(header, 0);
  put64(header, 0);
  KS_TRY(emit(header));
  entries_.push_back(std::move(entry));
  return {};
}

Result<void> Writer::write_deflated(std::string_view compressed) {
  KS_TRY(emit(compressed));
  entries_.back().compressed += compressed.size();
  return {};
}

// The caller supplies the uncompressed size and its CRC, since only compressed bytes passed
// through here; their count was kept by write_deflated.
Result<void> Writer::end_deflated(std::uint64_t size, std::uint32_t crc) {
  Entry& entry = entries_.back();
  entry.size = size;
  entry.crc = crc;
  return patch_sizes(entry);
}

// A completely filled buffer may mean more output is waiting, so the loop goes on until some room
// is left. When finishing it goes on until zlib reports the end of the stream.
Result<void> Writer::deflate_out(int flush) {
  do {
    stream_->next_out = reinterpret_cast<Bytef*>(out_.data());
    stream_->avail_out = static_cast<uInt>(out_.size());
    int status = deflate(stream_.get(), flush);
    if (status == Z_STREAM_ERROR) return fail("zlib: deflate");
    const std::size_t produced = out_.size() - stream_->avail_out;
    KS_TRY(emit({out_.data(), produced}));
    entries_.back().compressed += produced;
    if (status == Z_STREAM_END) break;
  } while (stream_->avail_out == 0 || (flush == Z_FINISH));
  return {};
}

// The length is handed to zlib as a uInt, so one call's bytes must fit in that type.
Result<void> Writer::write(std::string_view bytes) {
  Entry& entry = entries_.back();
  entry.crc = static_cast<std::uint32_t>(crc32(
      entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  entry.size += bytes.size();
  stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream_->avail_in = static_cast<uInt>(bytes.size());
  return deflate_out(Z_NO_FLUSH);
}

Result<void> Writer::end_entry() {
  stream_->next_in = nullptr;
  stream_->avail_in = 0;
  KS_TRY(deflate_out(Z_FINISH));
  deflateEnd(stream_.get());
  in_entry_ = false;
  return patch_sizes(entries_.back());
}

// The CRC lies 14 bytes into the local header, and the sizes follow the 30 fixed bytes, the name
// and the extra field's 4-byte head. For a 9-byte name at offset 0 they start at byte 43.
Result<void> Writer::patch_sizes(const Entry& entry) {
  std::string crc;
  put32(crc, entry.crc);
  std::string sizes;
  put64(sizes, entry.size);
  put64(sizes, entry.compressed);
  const off_t extra_at = static_cast<off_t>(entry.offset + 30 + entry.name.size() + 4);
  if (::pwrite(file_.get(), crc.data(), 4, static_cast<off_t>(entry.offset + 14)) != 4 ||
      ::pwrite(file_.get(), sizes.data(), 16, extra_at) != 16)
    return fail(base::last_os_error());
  return {};
}

Result<void> Writer::finish() {
  const std::uint64_t directory_at = position_;
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kMadeBy);
    put16(directory, kVersion);
    put16(directory, kUtf8Names);
    put16(directory, kDeflate);
    put16(directory, kTime);
    put16(directory, kDate);
    put32(directory, entry.crc);
    put32(directory, 0xFFFFFFFF);
    put32(directory, 0xFFFFFFFF);
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    // The tag and length again, then three 64-bit values, 4 + 24 bytes: here the local header's
    // offset moves to the extra field too.
    put16(directory, 28);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, kRegularFile);
    put32(directory, 0xFFFFFFFF);
    directory.append(entry.name);
    put16(directory, 0x0001);
    put16(directory, 24);
    put64(directory, entry.size);
    put64(directory, entry.compressed);
    put64(directory, entry.offset);
  }
  KS_TRY(emit(directory));
  const std::uint64_t count = entries_.size(), end_at = position_;
  std::string end;
  put32(end, 0x06064b50);
  // The record's size without its signature and this field: 12 bytes of versions and disk numbers
  // plus four 64-bit values.
  put64(end, 44);
  put16(end, kMadeBy);
  put16(end, kVersion);
  put32(end, 0);
  put32(end, 0);
  put64(end, count);
  put64(end, count);
  put64(end, directory.size());
  put64(end, directory_at);
  // The locator gives the ZIP64 end record's offset, so a reader that starts from the file's end
  // can find it.
  put32(end, 0x07064b50);
  put32(end, 0);
  put64(end, end_at);
  put32(end, 1);
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Values too large for the classic end record are written as all ones, and readers take the real
  // ones from the ZIP64 record: 70,000 entries give 0xFFFF here.
  const std::uint16_t short_count = count < 0xFFFF ? static_cast<std::uint16_t>(count) : 0xFFFF;
  put16(end, short_count);
  put16(end, short_count);
  put32(end,
        directory.size() < 0xFFFFFFFF ? static_cast<std::uint32_t>(directory.size()) : 0xFFFFFFFF);
  put32(end, directory_at < 0xFFFFFFFF ? static_cast<std::uint32_t>(directory_at) : 0xFFFFFFFF);
  put16(end, 0);
  KS_TRY(emit(end));
  // Success is reported only after the data is flushed and the close has gone through, as either
  // can bring up a late write error.
  if (::fsync(file_.get()) != 0) return fail(base::last_os_error());
  if (!file_.close()) return fail(base::last_os_error());
  return {};
}

}  // namespace worlds
