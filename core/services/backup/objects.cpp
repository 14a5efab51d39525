#include "core/services/backup/objects.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>
#include <optional>

#include "core/base/paths.h"
#include "core/base/uuid.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/selection.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace services::backup {
namespace {

constexpr std::size_t kPiece = 65'536;
constexpr std::string_view kEntryName = "payload";
constexpr zip_uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kUnixRegular0644 = 0100644;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void add(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex_digest() {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    return hex(digest, size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

platform::FileDescriptor open_read(const fs::path& path) {
  return platform::FileDescriptor(
      platform::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

struct Metadata {
  std::uint64_t size = 0;
  std::optional<struct timespec> modified;
};

Result<Metadata> metadata(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(base::last_os_error());
  return Metadata{static_cast<std::uint64_t>(info.st_size), info.st_mtim};
}

bool same_time(const Metadata& a, const Metadata& b) {
  if (!a.modified || !b.modified) return true;
  return a.modified->tv_sec == b.modified->tv_sec && a.modified->tv_nsec == b.modified->tv_nsec;
}

// The entry's content as libzip pulls it: the save file in 64 KiB pieces,
// each fed to a second digest, with the cancel flag asked before each read.
struct EntrySource {
  const fs::path* path = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  platform::FileDescriptor file;
  Sha256 digest;
  bool cancelled = false;
  std::string failure;
  zip_error_t error{};
};

zip_int64_t entry_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto& source = *static_cast<EntrySource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source.file = open_read(*source.path);
      if (!source.file.valid()) {
        source.failure = base::last_os_error();
        zip_error_set(&source.error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (source.cancel->load()) {
        source.cancelled = true;
        zip_error_set(&source.error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(length, kPiece));
      const ssize_t got =
          platform::retry_on_eintr([&] { return ::read(source.file.get(), data, want); });
      if (got < 0) {
        source.failure = base::last_os_error();
        zip_error_set(&source.error, ZIP_ER_READ, errno);
        return -1;
      }
      source.digest.add(static_cast<const char*>(data), static_cast<std::size_t>(got));
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      source.file = platform::FileDescriptor();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string archive_error(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// Writes the object of `file` to `partial`; the second digest of what was
// packed comes back.
Result<std::string> pack(const fs::path& file, const std::string& password,
                         const std::atomic<bool>& cancel, const fs::path& partial) {
  int code = 0;
  zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  EntrySource entry;
  entry.path = &file;
  entry.cancel = &cancel;
  zip_error_init(&entry.error);
  auto finish = [&](Result<std::string> result) {
    zip_error_fini(&entry.error);
    return result;
  };
  zip_source_t* source = zip_source_function(archive, entry_callback, &entry);
  zip_int64_t index =
      source ? zip_file_add(archive, kEntryName.data(), source, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (source) zip_source_free(source);
    std::string text = archive_error(archive);
    zip_discard(archive);
    return finish(fail(text));
  }
  const auto entry_index = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry_index, ZIP_CM_DEFLATE, 9) != 0 ||
      zip_file_set_encryption(archive, entry_index, ZIP_EM_AES_256, password.c_str()) != 0 ||
      zip_file_set_dostime(archive, entry_index, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry_index, 0, ZIP_OPSYS_UNIX,
                                       kUnixRegular0644 << 16) != 0) {
    std::string text = archive_error(archive);
    zip_discard(archive);
    return finish(fail(text));
  }
  if (zip_close(archive) != 0) {
    std::string text = entry.cancelled          ? std::string(kPackCancelled)
                       : !entry.failure.empty() ? entry.failure
                                                : archive_error(archive);
    zip_discard(archive);
    return finish(fail(text));
  }
  // libzip wrote through a file of its own and renamed it; flush the result.
  platform::FileDescriptor written(
      platform::retry_on_eintr([&] { return ::open(partial.c_str(), O_RDWR | O_CLOEXEC); }));
  if (!written.valid() || ::fsync(written.get()) != 0) return finish(fail(base::last_os_error()));
  return finish(entry.digest.hex_digest());
}

}  // namespace

Result<std::string> hash_file(const fs::path& path, const std::atomic<bool>& cancel) {
  platform::FileDescriptor file = open_read(path);
  if (!file.valid()) return fail(base::last_os_error());
  Sha256 digest;
  std::array<char, kPiece> piece;
  for (;;) {
    if (cancel.load()) return fail(std::string(kHashCancelled));
    const ssize_t got =
        platform::retry_on_eintr([&] { return ::read(file.get(), piece.data(), piece.size()); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) break;
    digest.add(piece.data(), static_cast<std::size_t>(got));
  }
  return digest.hex_digest();
}

Result<FileRecord> compress_file(const Identity& identity, const std::atomic<bool>& cancel,
                                 std::string_view relative, const fs::path& absolute,
                                 const fs::path& cache) {
  KS_TRY_ASSIGN(Metadata before, metadata(absolute));
  KS_TRY_ASSIGN(std::string content, hash_file(absolute, cancel));
  const std::string password = identity.password(content);
  const fs::path cached = cache / (content + ".zip");
  const fs::path kept_digest = cache / (content + ".zip.sha256");

  // A cached object whose digest no longer matches the one kept when it was
  // made (or that has none kept) is made again: a damaged cache file must
  // never be sent as a backup.
  std::optional<std::string> object;
  std::error_code error;
  if (fs::exists(cached, error)) {
    KS_TRY_ASSIGN(std::string found, hash_file(cached, cancel));
    std::string kept;
    if (platform::FileDescriptor file = open_read(kept_digest); file.valid()) {
      char text[65] = {};
      const ssize_t got = ::read(file.get(), text, 64);
      if (got == 64) kept.assign(text, 64);
    }
    if (kept == found) object = std::move(found);
  }
  if (!object) {
    const fs::path partial = cache / ("." + base::new_uuid_v4() + ".partial");
    auto made = [&]() -> Result<std::string> {
      KS_TRY_ASSIGN(std::string packed, pack(absolute, password, cancel, partial));
      if (packed != content) return fail(std::string(kChangedWhilePacking));
      KS_TRY_ASSIGN(std::string digest, hash_file(partial, cancel));
      KS_TRY(base::atomic_write(kept_digest, digest));
      std::error_code renamed;
      fs::rename(partial, cached, renamed);
      if (renamed) return fail(base::fs_error_text(renamed));
      return digest;
    }();
    if (!made) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return std::unexpected(std::move(made).error());
    }
    object = std::move(*made);
  }

  KS_TRY_ASSIGN(Metadata after, metadata(absolute));
  if (after.size != before.size || !same_time(before, after))
    return fail(std::string(kChangedDuringBackup));
  std::uintmax_t encrypted = fs::file_size(cached, error);
  if (error) return fail(base::fs_error_text(error));
  return FileRecord{std::string(relative), before.size, content, *object,
                    static_cast<std::uint64_t>(encrypted)};
}

Result<void> restore_file(const fs::path& object, const Identity& identity,
                          const std::atomic<bool>& cancel, const FileRecord& record,
                          const fs::path& target) {
  KS_TRY_ASSIGN(std::string digest, hash_file(object, cancel));
  if (digest != record.object) return fail(std::string(kObjectDigestMismatch));
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(object.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  if (zip_get_num_entries(archive.get(), 0) != 1) return fail(std::string(kObjectNotSingle));
  const std::string password = identity.password(record.sha256);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
      zip_fopen_index_encrypted(archive.get(), 0, 0, password.c_str()), &zip_fclose);
  if (!entry) return fail(std::string(kObjectNotForDevice));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), 0, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
      !(stat.valid & ZIP_STAT_SIZE) || std::string_view(stat.name) != kEntryName ||
      stat.size != record.size || record.size > kMaxFileBytes)
    return fail(std::string(kObjectShapeInvalid));

  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!out.valid()) return fail(base::last_os_error());
  const bool crc_left_empty = (stat.valid & ZIP_STAT_CRC) && stat.crc == 0 &&
                              (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                              stat.encryption_method == ZIP_EM_AES_256;
  Sha256 restored;
  std::uint64_t total = 0;
  std::array<char, kPiece> piece;
  for (;;) {
    if (cancel.load()) return fail(std::string(kRestoreCancelled));
    const zip_int64_t got = zip_fread(entry.get(), piece.data(), piece.size());
    // AE-2 leaves the entry's CRC empty, yet this libzip still compares it
    // at the end of the entry. Such an entry is judged by the content
    // digest of the (authenticated) record below instead.
    if (got < 0 && crc_left_empty && total == record.size &&
        zip_error_code_zip(zip_file_get_error(entry.get())) == ZIP_ER_CRC)
      break;
    if (got < 0) return fail(std::string(kEntryUnreadable));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > record.size) return fail(std::string(kRestoreTooLarge));
    restored.add(piece.data(), static_cast<std::size_t>(got));
    if (!platform::write_all(out.get(),
                             std::string_view(piece.data(), static_cast<std::size_t>(got))))
      return fail(base::last_os_error());
  }
  if (::fsync(out.get()) != 0) return fail(base::last_os_error());
  if (total != record.size || restored.hex_digest() != record.sha256)
    return fail(std::string(kRestoredMismatch));
  return {};
}

}  // namespace services::backup
