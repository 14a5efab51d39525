// Opening outside ZIPs and accepting their entries.

#include "core/worlds/world_import_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/file_descriptor.h"

namespace worlds::world_import {
namespace {

constexpr std::uint64_t kMaxZipSize = 68'719'476'736ULL;
// The end record takes 22 bytes plus a trailing comment whose length field is 16 bits, so its
// signature cannot begin further than this from the end of the file.
constexpr std::size_t kEocdWindow = 22 + 65'535;
constexpr std::uint64_t kMaxEntries = 100'000;
constexpr std::uint64_t kMaxDirectory = 33'554'432;

// Goes from the last byte down, so the lowest address ends as the lowest byte: 50 4B with n = 2
// gives 0x4B50. With n above 8 the high bytes would be shifted out.
std::uint64_t little_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Repeats after short reads; an end of file before n bytes counts as failure. pread leaves the
// descriptor's own position where it was.
bool read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = platform::retry_on_eintr(
        [&] { return ::pread(fd, out + got, n - got, static_cast<off_t>(at + got)); });
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The end records, checked before the archive reader builds its index.
Result<void> check_end_records(int fd, std::uint64_t length) {
  // `archive` has already refused lengths below 22, so the unsigned subtractions here and in the
  // search cannot wrap. For a short file the window is the whole file.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(length, kEocdWindow));
  std::vector<unsigned char> tail(window);
  if (!read_at(fd, tail.data(), window, length - window)) return fail(base::last_os_error());

  std::optional<std::size_t> found;
  // Searches backwards, so the signature nearest the end wins. With a 22-byte window i runs from
  // 18 to 0; decrementing inside the condition keeps the unsigned index from passing zero.
  for (std::size_t i = window - 4 + 1; i-- > 0;) {
    if (tail[i] == 0x50 && tail[i + 1] == 0x4B && tail[i + 2] == 0x05 && tail[i + 3] == 0x06) {
      found = i;
      break;
    }
  }
  // The fields read below need the whole fixed part of the record inside `tail`.
  if (!found || window - *found < 22) return fail(std::string(kNotZip));
  const unsigned char* record = tail.data() + *found;
  if (little_endian(record + 4, 2) != 0 || little_endian(record + 6, 2) != 0)
    return fail(std::string(kMultiDisk));

  std::uint64_t entries = little_endian(record + 10, 2);
  std::uint64_t directory = little_endian(record + 12, 4);
  // All ones in a field is the ZIP64 mark for "see the 64-bit record". Both values are then taken
  // from there, even if one field carried the mark.
  if (entries == 0xFFFF || directory == 0xFFFFFFFF) {
    // The 20-byte locator stands directly before the end record. With length 200,000 the window
    // starts at 134,443; a record found at 65,535 lies at 199,978 and its locator at 199,958.
    const std::uint64_t record_at = length - window + *found;
    if (record_at < 20) return fail(std::string(kZip64BadIndex));
    unsigned char locator[20];
    if (!read_at(fd, locator, 20, record_at - 20)) return fail(base::last_os_error());
    if (!(locator[0] == 0x50 && locator[1] == 0x4B && locator[2] == 0x06 && locator[3] == 0x07))
      return fail(std::string(kZip64Missing));
    const std::uint64_t zip64_at = little_endian(locator + 8, 8);
    // Subtracts from the length because zip64_at + 56 could overflow; testing length first keeps
    // the subtraction from wrapping.
    if (length < 56 || zip64_at > length - 56) return fail(std::string(kZip64OutOfRange));
    unsigned char zip64[56];
    if (!read_at(fd, zip64, 56, zip64_at)) return fail(base::last_os_error());
    if (!(zip64[0] == 0x50 && zip64[1] == 0x4B && zip64[2] == 0x06 && zip64[3] == 0x06))
      return fail(std::string(kZip64BadIndex));
    entries = little_endian(zip64 + 32, 8);
    directory = little_endian(zip64 + 40, 8);
  }
  if (entries > kMaxEntries || directory > kMaxDirectory) return fail(std::string(kTooManyEntries));
  return {};
}

// Windows reserves these names in either case and with an extension, so "Con.txt" is tested as
// "con". "com10" has five characters and passes.
bool is_windows_device(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Splits at "/" after trailing "/" are removed.
std::vector<std::string_view> components(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Inner empty parts are kept, so "a//b" gives "a", "", "b" and can be refused later, while "w/"
  // gives "w". An empty name still gives one empty part.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// True for a control character: below U+0020, or U+007F to U+009F (which
// in UTF-8 is 0x7F, or 0xC2 followed by 0x80 to 0x9F).
bool has_control(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(part[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 0x80 to 0x9F also occur inside ordinary UTF-8 characters, such as E4 B8 80, so they
    // count as controls just behind 0xC2.
    if (c == 0xC2 && i + 1 < part.size()) {
      unsigned char next = static_cast<unsigned char>(part[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// A moved-from Archive holds null and is skipped. zip_discard closes without writing anything
// back.
Archive::~Archive() {
  if (handle_) zip_discard(handle_);
}

std::uint64_t Archive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(handle_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<Archive> archive(const std::filesystem::path& path) {
  // Without waiting: a pipe or device chosen in place of a file would
  // otherwise hold the job at its open.
  platform::FileDescriptor file(platform::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file.valid()) return fail(std::string(kZipUnopenable));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(base::last_os_error());
  // Judges the open descriptor and not the path, so the file tested here is the one read
  // afterwards.
  if (!S_ISREG(info.st_mode)) return fail(std::string(kZipUnopenable));
  const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
  if (length < 22 || length > kMaxZipSize) return fail(std::string(kZipBadSize));
  KS_TRY(check_end_records(file.get(), length));

  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(base::last_os_error());
  int error = 0;
  zip_t* handle = zip_fdopen(file.get(), ZIP_RDONLY, &error);
  // Ownership passes after success, so on this return `file` still holds the descriptor.
  if (!handle) return fail(std::string(kReaderRefused));
  file.release();  // the archive owns the descriptor now
  // Wrapped before the count is tested, so that the refusal below also closes the handle.
  Archive opened(handle);
  // The end record's count is 16 bits and may have wrapped, and the reader
  // then indexes every entry it finds past it: its own count is the one held.
  if (opened.entry_count() > kMaxEntries) return fail(std::string(kTooManyEntries));
  return std::move(opened);
}

std::optional<Entry> read_entry(const Archive& zip_file, std::uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // ZIP_FL_ENC_RAW hands out the name's stored bytes without conversion to UTF-8.
  if (zip_stat_index(zip_file.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) return std::nullopt;
  if (!(stat.valid & ZIP_STAT_NAME) || !stat.name) return std::nullopt;
  Entry entry;
  entry.index = index;
  entry.name = stat.name;
  // An unknown size becomes 0, so 0 does not prove that the entry is empty.
  entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  entry.encrypted =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Unix archives keep the file mode in the upper 16 bits. Attributes from other systems mean
  // something else there, so the mode stays unknown and `entry_name` skips its type test.
  if (zip_file_get_external_attributes(zip_file.get(), index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    entry.unix_mode_known = true;
    entry.unix_mode = attributes >> 16;
  }
  return entry;
}

Result<std::string> entry_name(const Entry& entry) {
  const std::string& name = entry.name;
  const std::string unsafe(kUnsafePath);
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it. The
  // colon rules out drive prefixes such as "C:x".
  if (name.size() > 4096 || name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos ||
      name.starts_with('/'))
    return fail(unsafe);
  const auto parts = components(name);
  for (std::string_view part : parts)
    if (part.empty() || part == "." || part == ".." || has_control(part)) return fail(unsafe);
  // 49 parts joined by 48 slashes are refused. A trailing slash counts too.
  if (std::count(name.begin(), name.end(), '/') >= 48) return fail(unsafe);
  // The reader's own enclosed-path test: nothing absolute, nothing above the
  // root. The rules above already make it hold; it stays as the last guard.
  std::filesystem::path lexical = std::filesystem::path(name).lexically_normal();
  if (lexical.is_absolute() || (!lexical.empty() && *lexical.begin() == "..")) return fail(unsafe);

  for (std::string_view part : parts) {
    // back() needs the refusal of empty parts above. Windows drops trailing dots and spaces, so
    // "a." and "a" would meet in one file.
    if (part.back() == '.' || part.back() == ' ' ||
        part.find_first_of("<>\"|?*") != std::string_view::npos || is_windows_device(part))
      return fail(std::string(kIncompatibleName));
  }
  if (entry.encrypted) return fail(std::string(kEncrypted));
  if (entry.unix_mode_known) {
    // The mask leaves the file type: none recorded, directory or regular file may pass. A
    // symlink's 0120777 becomes 0120000 and is refused.
    const std::uint32_t type = entry.unix_mode & 0170000;
    if (type != 0 && type != 0040000 && type != 0100000) return fail(std::string(kLinkOrSpecial));
  }
  return name;
}

}  // namespace worlds::world_import
