/*
 * Reads named entries out of ZIP archives in two ways. read_entries opens the file and first tries
 * read_plain, which finds the end record, walks the central directory and inflates just the wanted
 * entries with pread and zlib. When read_plain returns nullopt, the same descriptor goes to
 * JarArchive, which lets libzip do the parsing. An entry that is absent, too large or damaged is
 * left out of the map, while nullopt for the whole call means that neither way could open an
 * archive.
 */
#include "core/content/folders/jar_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/file_descriptor.h"

namespace content::folders {
namespace {

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

using Entries = std::map<std::string, std::string, std::less<>>;

// Signatures as little() yields them from file order: the bytes 50 4b 05 06 read with width 4 give
// 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed part of each record; names, extra fields and comments follow it and are added
// from the length fields. The comment length is a 16-bit field, hence its maximum of 65,535.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kMaxComment = 65'535;
constexpr std::size_t kEntryRecord = 46;
constexpr std::size_t kLocalRecord = 30;
constexpr std::uint64_t kMaxDirectoryBytes = 67'108'864;

// Builds a little-endian number from the highest byte down. The cast to unsigned char keeps bytes
// of 0x80 and above from being sign-extended. There is no bounds check, so callers must first make
// sure that at + width lies within bytes, and width must not exceed 4.
std::uint32_t little(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Fills out with exactly length bytes or returns false; an error and an early end of file both
// count as failure, and out then holds partial data. pread leaves the descriptor's position alone.
bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = platform::retry_on_eintr([&] {
      return ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    });
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Values from an entry's central directory record. The sizes and checksum are used from here and
// not from the local header, which may leave them zero when a data descriptor follows the data.
struct Located {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The entry's bytes; nothing when they cannot be had (as a failed read).
std::optional<std::string> entry_bytes(int fd, std::uint64_t file_size, const Located& entry) {
  std::string head;
  if (std::uint64_t{entry.offset} + kLocalRecord > file_size ||
      !read_at(fd, entry.offset, kLocalRecord, head) || little(head, 0, 4) != kLocalSignature)
    return std::nullopt;
  // The local header carries its own name and extra lengths, and the extra length can differ from
  // the central one, so the data start must be worked out from this header.
  const std::uint64_t start =
      std::uint64_t{entry.offset} + kLocalRecord + little(head, 26, 2) + little(head, 28, 2);
  std::string packed;
  if (start + entry.packed > file_size || !read_at(fd, start, entry.packed, packed))
    return std::nullopt;
  std::string out;
  if (entry.method == 0) {
    out = std::move(packed);
  } else {
    // The spare byte exposes a stream that inflates to more than its recorded size: it either runs
    // out of room or produces size + 1 bytes, and both fail the check after inflate.
    out.resize(std::size_t{entry.size} + 1);
    z_stream stream{};
    // Negative window bits select raw deflate, since ZIP entries carry no zlib header or trailer.
    // Only methods 0 and 8 get this far, because read_plain turns the others away.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != entry.size) return std::nullopt;
    out.resize(entry.size);
  }
  // The checksum covers the unpacked bytes, so stored and deflated entries pass through the same
  // test.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                          static_cast<uInt>(out.size()));
  if (crc != entry.crc) return std::nullopt;
  return out;
}

// The entries read straight from the file; nothing when the archive has a
// shape left to the library.
std::optional<Entries> read_plain(int fd, std::span<const std::string_view> names,
                                  std::uint64_t cap) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  if (file_size < kEndRecord) return std::nullopt;
  // The end record sits within the last 22 + 65,535 = 65,557 bytes, so one read of that tail is
  // enough to find it.
  const std::uint64_t tail_length = std::min<std::uint64_t>(file_size, kEndRecord + kMaxComment);
  const std::uint64_t tail_start = file_size - tail_length;
  std::string tail;
  if (!read_at(fd, tail_start, static_cast<std::size_t>(tail_length), tail)) return std::nullopt;
  // The end record is the last one whose comment reaches exactly to the end.
  std::optional<std::size_t> end;
  // Walks backwards from the last place where a full record fits; the test-then-decrement form
  // lets the unsigned index reach 0 and stop. In a 1,000-byte file with a 10-byte comment the
  // match is at 968, as 968 + 22 + 10 = 1,000.
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (little(tail, at, 4) == kEndSignature &&
        at + kEndRecord + little(tail, at + 20, 2) == tail.size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  const std::uint32_t count = little(tail, *end + 10, 2);
  const std::uint32_t directory_size = little(tail, *end + 12, 4);
  const std::uint32_t directory_offset = little(tail, *end + 16, 4);
  // Non-zero disk numbers or differing entry counts mean a split archive, and fields of all ones
  // mean that the real values are in ZIP64 records. Those go to libzip, as does a directory above
  // 64 MiB, before any memory is taken for it.
  if (little(tail, *end + 4, 2) != 0 || little(tail, *end + 6, 2) != 0 ||
      little(tail, *end + 8, 2) != count || count == 0xffff || directory_size == 0xffffffff ||
      directory_offset == 0xffffffff || directory_size > kMaxDirectoryBytes)
    return std::nullopt;
  // The ZIP64 locator is 20 bytes long and directly precedes the end record. The first test keeps
  // the subtraction from wrapping below zero.
  if (*end >= 20 && little(tail, *end - 20, 4) == kZip64LocatorSignature) return std::nullopt;
  const std::uint64_t end_offset = tail_start + *end;
  if (std::uint64_t{directory_offset} + directory_size > end_offset) return std::nullopt;

  std::string directory;
  // A directory that begins inside the tail is already in memory, which saves a second read. The
  // check above guarantees that it ends before the end record.
  if (directory_offset >= tail_start) {
    directory =
        tail.substr(static_cast<std::size_t>(directory_offset - tail_start), directory_size);
  } else if (!read_at(fd, directory_offset, directory_size, directory)) {
    return std::nullopt;
  }
  // The keys are views into directory, so that string must stay unchanged for as long as this map
  // is used.
  std::map<std::string_view, Located, std::less<>> located;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + kEntryRecord > directory.size() || little(directory, at, 4) != kEntrySignature)
      return std::nullopt;
    const std::size_t name_length = little(directory, at + 28, 2);
    // Full length of this record: the fixed part, then name, extra field and comment. Checking it
    // against the directory before taking the name keeps the views within bounds.
    const std::size_t record =
        kEntryRecord + name_length + little(directory, at + 30, 2) + little(directory, at + 32, 2);
    if (at + record > directory.size()) return std::nullopt;
    const std::string_view name =
        std::string_view(directory).substr(at + kEntryRecord, name_length);
    // The first record of a repeated name wins. Records of names nobody asked for are stepped over
    // without a look at their method or sizes.
    if (std::find(names.begin(), names.end(), name) != names.end() && !located.contains(name)) {
      Located entry{static_cast<std::uint16_t>(little(directory, at + 8, 2)),
                    static_cast<std::uint16_t>(little(directory, at + 10, 2)),
                    little(directory, at + 16, 4),
                    little(directory, at + 20, 4),
                    little(directory, at + 24, 4),
                    little(directory, at + 42, 4)};
      // Deflate grows incompressible data by a few bytes per block, never more.
      const bool plain = (entry.flags & 1) == 0 &&
                         ((entry.method == 0 && entry.packed == entry.size) ||
                          (entry.method == 8 &&
                           entry.packed <= std::uint64_t{entry.size} + entry.size / 8 + 1024)) &&
                         entry.packed != 0xffffffff && entry.size != 0xffffffff &&
                         entry.offset != 0xffffffff;
      // One wanted entry of another shape sends the whole archive to libzip, so a result never
      // mixes the two readers.
      if (!plain) return std::nullopt;
      located.emplace(name, entry);
    }
    at += record;
  }
  Entries out;
  for (const auto& [name, entry] : located) {
    // With the size held to cap, the packed limit above also bounds the read: a cap of 131,072
    // allows at most 131,072 + 16,384 + 1,024 = 148,480 packed bytes.
    if (entry.size > cap) continue;
    if (auto bytes = entry_bytes(fd, file_size, entry)) out.emplace(name, std::move(*bytes));
  }
  return out;
}

}  // namespace

std::optional<JarArchive> JarArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto archive = from_descriptor(fd);
  ::close(fd);
  return archive;
}

std::optional<JarArchive> JarArchive::from_descriptor(int fd) {
  // libzip takes the descriptor it is given; it gets its own copy.
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  // A duplicated descriptor shares its file position with the original, so this rewinds the
  // caller's descriptor too.
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    ::close(copy);
    return std::nullopt;
  }
  int error = 0;
  // On success libzip owns the copy and closes it with the archive; on failure it is still ours to
  // close.
  zip_t* archive = zip_fdopen(copy, ZIP_RDONLY, &error);
  if (!archive) {
    ::close(copy);
    return std::nullopt;
  }
  return JarArchive(archive);
}

bool JarArchive::has(std::string_view name) const {
  // The view need not end in a NUL, so it is copied into a string for the C call. Flags of 0 ask
  // for an exact, case-sensitive match.
  return zip_name_locate(archive_.get(), std::string(name).c_str(), 0) >= 0;
}

std::optional<std::string> JarArchive::read(std::string_view name, std::uint64_t cap) const {
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0)
    return std::nullopt;
  if ((info.valid & ZIP_STAT_SIZE) && info.size > cap) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::nullopt;
  std::string out;
  char buffer[16384];
  // Reading goes on until the cap is passed, whatever size was recorded. With full reads and a cap
  // of 100,000 it stops at 114,688 bytes and cuts to 100,001, so a result longer than cap tells
  // the caller that the entry was too big.
  while (out.size() <= cap) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > cap + 1) out.resize(cap + 1);
  return out;
}

std::optional<Entries> read_entries(const std::filesystem::path& path,
                                    std::span<const std::string_view> names, std::uint64_t cap) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  if (auto plain = read_plain(file.get(), names, cap)) return plain;
  // Reusing the open descriptor means that both readers see the same file, even if the path has
  // been replaced meanwhile.
  auto archive = JarArchive::from_descriptor(file.get());
  if (!archive) return std::nullopt;
  Entries out;
  for (std::string_view name : names)
    if (auto bytes = archive->read(name, cap)) out.emplace(std::string(name), std::move(*bytes));
  return out;
}

}  // namespace content::folders
