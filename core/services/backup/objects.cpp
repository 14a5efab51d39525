#include "core/services/backup/objects.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include "core/base/paths.h"
#include "core/base/uuid.h"
#include "core/net/transfer_batch.h"
#include "core/services/backup/crypto.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/selection.h"
#include "core/worlds/parallel_deflate.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace services::backup {
namespace {

constexpr std::size_t kPiece = 65'536;
constexpr int kLevel = 9;
// Objects written before one flush of the cache's file system.
constexpr std::size_t kFlushTogether = 64;
constexpr std::string_view kArchiveFailed = "无法生成加密存档";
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

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kDeflateMethod = 8;
constexpr std::uint16_t kAesVersion = 51;  // what readers need for WinZip AES
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::size_t kSaltBytes = 16, kVerifierBytes = 2, kCodeBytes = 10;
constexpr int kKeyRounds = 1000;

// The entry's header (local or central) up to its name, then the name and
// the WinZip AES extra field: AE-2 (no CRC kept), vendor "AE", 256 bits,
// Deflate inside.
std::string entry_header(bool central, std::uint64_t compressed, std::uint64_t size) {
  std::string out;
  put32(out, central ? 0x02014b50 : 0x04034b50);
  if (central) put16(out, (3 << 8) | kAesVersion);  // made on Unix
  put16(out, kAesVersion);
  put16(out, kEncrypted);
  put16(out, kAesMethod);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(compressed));
  put32(out, static_cast<std::uint32_t>(size));
  put16(out, static_cast<std::uint16_t>(kEntryName.size()));
  put16(out, 11);
  if (central) {
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, kUnixRegular0644 << 16);
    put32(out, 0);  // the entry is at the start
  }
  out.append(kEntryName);
  put16(out, 0x9901);
  put16(out, 7);
  put16(out, 2);
  out.append("AE");
  out.push_back(3);
  put16(out, kDeflateMethod);
  return out;
}

constexpr std::size_t kLocalHeaderBytes = 30 + 7 + 11;

// WinZip AES: keys from the password by PBKDF2-HMAC-SHA1, AES-256 in
// counter mode with a little-endian counter from 1, and HMAC-SHA1 over
// the encrypted bytes, its first ten bytes kept.
class WinZipAes {
 public:
  ~WinZipAes() {
    if (cipher_) EVP_CIPHER_CTX_free(cipher_);
    if (mac_) EVP_MAC_CTX_free(mac_);
  }
  // The salt and password verifier that go before the data, or nothing.
  std::optional<std::string> start(const std::string& password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::nullopt;
    unsigned char verifier[kVerifierBytes];
    if (!derive(password, salt, verifier)) return std::nullopt;
    std::string lead(reinterpret_cast<const char*>(salt), sizeof salt);
    lead.append(reinterpret_cast<const char*>(verifier), kVerifierBytes);
    return lead;
  }
  // For reading an entry whose data begins with `lead` (salt and
  // verifier): whether the keys could be made, and whether the password is
  // the one the entry was made with.
  enum class Opened { failed, wrong_password, ready };
  Opened open(const std::string& password, std::string_view lead) {
    unsigned char verifier[kVerifierBytes];
    if (lead.size() != kSaltBytes + kVerifierBytes ||
        !derive(password, reinterpret_cast<const unsigned char*>(lead.data()), verifier))
      return Opened::failed;
    return CRYPTO_memcmp(verifier, lead.data() + kSaltBytes, kVerifierBytes) == 0
               ? Opened::ready
               : Opened::wrong_password;
  }
  bool encrypt(std::string& bytes) {
    return apply(bytes.data(), bytes.size()) &&
           EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
  }
  bool decrypt(char* bytes, std::size_t size) {
    return EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(bytes), size) == 1 &&
           apply(bytes, size);
  }
  std::optional<std::string> code() {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_final(mac_, out, &length, sizeof out) != 1 || length < kCodeBytes)
      return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), kCodeBytes);
  }

 private:
  // The two keys from the password and salt, and the verifier.
  bool derive(const std::string& password, const unsigned char* salt,
              unsigned char (&verifier)[kVerifierBytes]) {
    unsigned char keys[2 * 32 + kVerifierBytes];
    std::optional<std::string> derived = crypto::pbkdf2_hmac_sha1(
        password, std::string_view(reinterpret_cast<const char*>(salt), kSaltBytes), kKeyRounds,
        sizeof keys);
    if (!derived) return false;
    std::memcpy(keys, derived->data(), sizeof keys);
    OPENSSL_cleanse(derived->data(), derived->size());
    cipher_ = EVP_CIPHER_CTX_new();
    if (!cipher_ || EVP_EncryptInit_ex(cipher_, EVP_aes_256_ecb(), nullptr, keys, nullptr) != 1)
      return false;
    EVP_CIPHER_CTX_set_padding(cipher_, 0);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_, keys + 32, 32, params) != 1) return false;
    std::memcpy(verifier, keys + 64, kVerifierBytes);
    OPENSSL_cleanse(keys, sizeof keys);
    return true;
  }
  // The key stream laid over `bytes`.
  bool apply(char* bytes, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
      if (used_ == stream_.size() && !refill()) return false;
      const std::size_t n = std::min(size - at, stream_.size() - used_);
      for (std::size_t i = 0; i < n; ++i) bytes[at + i] ^= static_cast<char>(stream_[used_ + i]);
      used_ += n;
      at += n;
    }
    return true;
  }
  bool refill() {
    std::array<unsigned char, 4096> counters{};
    for (std::size_t block = 0; block < counters.size() / 16; ++block) {
      ++counter_;
      for (int i = 0; i < 8; ++i)
        counters[16 * block + i] = static_cast<unsigned char>(counter_ >> (8 * i));
    }
    int length = 0;
    if (EVP_EncryptUpdate(cipher_, stream_.data(), &length, counters.data(),
                          static_cast<int>(counters.size())) != 1 ||
        length != static_cast<int>(stream_.size()))
      return false;
    used_ = 0;
    return true;
  }
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::uint64_t counter_ = 0;
  std::array<unsigned char, 4096> stream_{};
  std::size_t used_ = stream_.size();
};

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

namespace {

// An object being made: its chunks are compressed on every core and come
// back in order, are encrypted and written; complete, it waits with the
// others completed meanwhile for one flush of the file system, then is
// named and renamed into the cache.
struct Making {
  std::size_t index = 0;
  std::string_view relative;
  const fs::path* absolute = nullptr;
  Metadata before;
  std::string content;
  fs::path partial, cached, kept_digest;
  platform::FileDescriptor out;
  WinZipAes aes;
  Sha256 second;
  std::uint64_t size = 0, written = 0;  // plain bytes read, encrypted bytes written
  std::size_t chunks = 0, taken = 0;
  bool complete = false, placed = false;
  bool broken = false;  // a chunk failed: the object is never placed
  ~Making() {
    if (!placed && !partial.empty()) ::unlink(partial.c_str());
  }
};

// Step 6: the file as it was when its packing began.
Result<void> unchanged(const Making& file) {
  KS_TRY_ASSIGN(Metadata after, metadata(*file.absolute));
  if (after.size != file.before.size || !same_time(file.before, after))
    return fail(std::string(kChangedDuringBackup));
  return {};
}

// Steps 7 to 9 of a file whose object is in the cache.
Result<FileRecord> record_of(const Making& file, std::string object) {
  std::error_code error;
  std::uintmax_t encrypted = fs::file_size(file.cached, error);
  if (error) return fail(base::fs_error_text(error));
  return FileRecord{std::string(file.relative), file.before.size, file.content, std::move(object),
                    static_cast<std::uint64_t>(encrypted)};
}

Result<void> write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t done = platform::retry_on_eintr(
        [&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)); });
    if (done < 0) return fail(base::last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(done));
    at += static_cast<std::uint64_t>(done);
  }
  return {};
}

// The end of the archive once every chunk is written: the authentication
// code, the central directory and its end, and the sizes in the header.
Result<void> close_archive(Making& file) {
  auto code = file.aes.code();
  if (!code) return fail(std::string(kArchiveFailed));
  const std::uint64_t compressed = kSaltBytes + kVerifierBytes + file.written + kCodeBytes;
  if (compressed >= 0xFFFFFFFFu || file.size >= 0xFFFFFFFFu)
    return fail(std::string(kObjectShapeInvalid));
  std::string tail = *code;
  const std::string central = entry_header(true, compressed, file.size);
  tail += central;
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 1);
  put16(tail, 1);
  put32(tail, static_cast<std::uint32_t>(central.size()));
  put32(tail, static_cast<std::uint32_t>(kLocalHeaderBytes + compressed));
  put16(tail, 0);
  KS_TRY(write_at(file.out.get(), tail, kLocalHeaderBytes + compressed - kCodeBytes));
  return write_at(file.out.get(), entry_header(false, compressed, file.size), 0);
}

// A file as the look ahead found it: its metadata, its content digest, and
// when an object of that content is cached, that object's digest and the
// digest kept beside it.
struct Looked {
  Result<Metadata> before = fail(std::string());
  Result<std::string> content = fail(std::string());
  std::optional<Result<std::string>> found;
  std::string kept;
};

// Files looked at ahead of the one being packed.
constexpr std::size_t kLookAhead = 8;

}  // namespace

Result<std::vector<FileRecord>> compress_files(const Identity& identity,
                                               const std::atomic<bool>& cancel,
                                               std::span<const PackedFile> files,
                                               const fs::path& cache,
                                               const std::function<void(std::size_t)>& starting) {
  std::vector<std::optional<FileRecord>> records(files.size());
  std::optional<std::pair<std::size_t, std::string>> failure;  // the first in list order
  auto failed = [&](std::size_t index, std::string text) {
    if (!failure || index < failure->first) failure.emplace(index, std::move(text));
  };
  worlds::ParallelDeflate deflate(kLevel);
  std::deque<std::unique_ptr<Making>> making;    // chunks in flight, in order
  std::vector<std::unique_ptr<Making>> written;  // complete, waiting for the flush
  std::map<std::string, std::size_t> in_flight;  // content digest: the file making its object
  std::vector<std::pair<std::size_t, std::unique_ptr<Making>>> twins;  // sharing an earlier one

  // Each object written is named, its name written beside it, and both
  // share one flush with the others before they are renamed into place.
  auto place_written = [&] {
    std::vector<std::optional<std::string>> refused(written.size());
    std::vector<std::string> digests(written.size());
    std::vector<platform::FileDescriptor> kept(written.size());
    std::vector<fs::path> kept_partial(written.size());
    struct Unplaced {
      std::vector<fs::path>& paths;
      ~Unplaced() {
        for (const fs::path& path : paths)
          if (!path.empty()) ::unlink(path.c_str());
      }
    } unplaced{kept_partial};
    std::vector<int> descriptors;
    for (std::size_t i = 0; i < written.size(); ++i) {
      Making& file = *written[i];
      auto named = [&]() -> Result<void> {
        KS_TRY_ASSIGN(digests[i], hash_file(file.partial, cancel));
        kept_partial[i] = cache / ("." + base::new_uuid_v4() + ".sha256.partial");
        kept[i] = platform::FileDescriptor(platform::retry_on_eintr([&] {
          return ::open(kept_partial[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }));
        if (!kept[i].valid()) {
          kept_partial[i].clear();
          return fail(base::last_os_error());
        }
        if (!platform::write_all(kept[i].get(), digests[i])) return fail(base::last_os_error());
        return {};
      }();
      if (!named) {
        refused[i] = std::move(named).error();
        continue;
      }
      descriptors.push_back(file.out.get());
      descriptors.push_back(kept[i].get());
    }
    const std::vector<bool> on_disk = net::flush_file_systems(descriptors);
    std::size_t flushed = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
      Making& file = *written[i];
      auto placed = [&]() -> Result<FileRecord> {
        if (refused[i]) return fail(std::move(*refused[i]));
        const bool object_on_disk = on_disk[flushed], digest_on_disk = on_disk[flushed + 1];
        flushed += 2;
        if (!object_on_disk && ::fsync(file.out.get()) != 0) return fail(base::last_os_error());
        if (!digest_on_disk && ::fsync(kept[i].get()) != 0) return fail(base::last_os_error());
        if (!file.out.close() || !kept[i].close()) return fail(base::last_os_error());
        if (::rename(kept_partial[i].c_str(), file.kept_digest.c_str()) != 0)
          return fail(base::last_os_error());
        kept_partial[i].clear();
        std::error_code renamed;
        fs::rename(file.partial, file.cached, renamed);
        if (renamed) return fail(base::fs_error_text(renamed));
        file.placed = true;
        return record_of(file, std::move(digests[i]));
      }();
      if (placed)
        records[file.index] = std::move(*placed);
      else
        failed(file.index, std::move(placed).error());
    }
    written.clear();
  };
  // The oldest chunk back: encrypted and written into its object. A failure
  // is the object's: it is never placed.
  auto take_oldest = [&] {
    Making& head = *making.front();
    Result<std::string> bytes = deflate.take();
    ++head.taken;
    if (head.broken) return;
    auto wrote = [&]() -> Result<void> {
      if (!bytes) return fail(std::move(bytes).error());
      if (!head.aes.encrypt(*bytes)) return fail(std::string(kArchiveFailed));
      KS_TRY(write_at(head.out.get(), *bytes,
                      kLocalHeaderBytes + kSaltBytes + kVerifierBytes + head.written));
      head.written += bytes->size();
      return {};
    }();
    if (!wrote) {
      head.broken = true;
      failed(head.index, std::move(wrote).error());
    }
  };
  auto finish_complete = [&]() {
    while (!making.empty() && making.front()->complete &&
           making.front()->taken == making.front()->chunks) {
      std::unique_ptr<Making> file = std::move(making.front());
      making.pop_front();
      if (file->broken) continue;
      auto closed = [&]() -> Result<void> {
        KS_TRY(close_archive(*file));
        if (file->second.hex_digest() != file->content)
          return fail(std::string(kChangedWhilePacking));
        return {};
      }();
      if (!closed) {
        failed(file->index, std::move(closed).error());
        continue;
      }
      written.push_back(std::move(file));
      if (written.size() >= kFlushTogether) place_written();
    }
  };
  auto submit = [&](Making& file, std::string chunk, std::string_view window, bool first,
                    bool last) -> Result<void> {
    while (deflate.pending() >= deflate.capacity()) {
      take_oldest();
      finish_complete();
    }
    if (file.broken) return fail(std::string());  // told already
    ++file.chunks;
    deflate.submit(std::move(chunk), window, first, last);
    return {};
  };

  // Steps 1 and 2 and the look into the cache of the files next in line are
  // done ahead on other cores, a few files at a time: for a file already
  // packed they are all the work, two reads of it and its object.
  auto look = [&](std::size_t index) -> Looked {
    Looked seen;
    seen.before = metadata(files[index].absolute);
    if (!seen.before) return seen;
    seen.content = hash_file(files[index].absolute, cancel);
    if (!seen.content) return seen;
    const fs::path cached = cache / (*seen.content + ".zip");
    std::error_code error;
    if (!fs::exists(cached, error)) return seen;
    seen.found = hash_file(cached, cancel);
    if (platform::FileDescriptor digest = open_read(cache / (*seen.content + ".zip.sha256"));
        digest.valid()) {
      char text[65] = {};
      const ssize_t got = ::read(digest.get(), text, 64);
      if (got == 64) seen.kept.assign(text, 64);
    }
    return seen;
  };
  std::deque<std::future<Looked>> ahead;
  std::size_t next_ahead = 0;
  auto looked = [&](std::size_t index) -> Looked {
    while (next_ahead < files.size() && next_ahead <= index + kLookAhead)
      ahead.push_back(std::async(std::launch::async, look, next_ahead++));
    Looked seen = ahead.front().get();
    ahead.pop_front();
    return seen;
  };

  // Steps 1 to 5 of one file; its object's chunks are left in flight.
  auto start = [&](std::size_t index) -> Result<void> {
    auto file = std::make_unique<Making>();
    file->index = index;
    file->relative = files[index].relative;
    file->absolute = &files[index].absolute;
    Looked seen = looked(index);
    KS_TRY_ASSIGN(file->before, std::move(seen.before));
    KS_TRY_ASSIGN(file->content, std::move(seen.content));
    const std::string password = identity.password(file->content);
    file->cached = cache / (file->content + ".zip");
    file->kept_digest = cache / (file->content + ".zip.sha256");

    // A cached object whose digest no longer matches the one kept when it
    // was made (or that has none kept) is made again: a damaged cache file
    // must never be sent as a backup.
    if (seen.found) {
      KS_TRY_ASSIGN(std::string found, std::move(*seen.found));
      if (seen.kept == found) {
        KS_TRY(unchanged(*file));
        KS_TRY_ASSIGN(records[index], record_of(*file, std::move(found)));
        return {};
      }
    }
    // Equal content in flight already: this file shares that object.
    if (auto same = in_flight.find(file->content); same != in_flight.end()) {
      KS_TRY(unchanged(*file));
      twins.emplace_back(same->second, std::move(file));
      return {};
    }
    in_flight.emplace(file->content, index);

    file->partial = cache / ("." + base::new_uuid_v4() + ".partial");
    file->out = platform::FileDescriptor(platform::retry_on_eintr([&] {
      return ::open(file->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }));
    if (!file->out.valid()) return fail(base::last_os_error());
    auto lead = file->aes.start(password);
    if (!lead) return fail(std::string(kArchiveFailed));
    KS_TRY(write_at(file->out.get(), *lead, kLocalHeaderBytes));
    platform::FileDescriptor in = open_read(*file->absolute);
    if (!in.valid()) return fail(base::last_os_error());
    Making& current = *file;
    making.push_back(std::move(file));

    std::string chunk, window;
    bool first = true;
    std::array<char, kPiece> piece;
    for (;;) {
      if (cancel.load()) return fail(std::string(kPackCancelled));
      const ssize_t got =
          platform::retry_on_eintr([&] { return ::read(in.get(), piece.data(), piece.size()); });
      if (got < 0) return fail(base::last_os_error());
      if (got == 0) break;
      const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
      current.second.add(bytes.data(), bytes.size());
      current.size += bytes.size();
      if (chunk.size() + bytes.size() > worlds::ParallelDeflate::kChunk) {
        std::string next_window =
            chunk.substr(chunk.size() - std::min(chunk.size(), worlds::ParallelDeflate::kWindow));
        KS_TRY(submit(current, std::move(chunk), window, first, false));
        window = std::move(next_window);
        chunk = std::string();
        first = false;
      }
      chunk.append(bytes);
    }
    // Everything of the file is read: what it holds now is what is packed.
    KS_TRY(unchanged(current));
    KS_TRY(submit(current, std::move(chunk), window, first, true));
    current.complete = true;
    return {};
  };

  for (std::size_t i = 0; i < files.size() && !failure; ++i) {
    if (starting) starting(i);
    if (auto started = start(i); !started && !started.error().empty())
      failed(i, std::move(started).error());
    finish_complete();
  }
  // What is in flight is finished (or, for a file cut short by its failure,
  // taken back and dropped, its partial file removed).
  while (!making.empty()) {
    Making& head = *making.front();
    if (head.taken < head.chunks)
      take_oldest();
    else if (head.complete)
      finish_complete();
    else
      making.pop_front();
  }
  place_written();
  for (auto& [maker, twin] : twins)
    if (records[maker]) {
      if (auto record = record_of(*twin, records[maker]->object); record)
        records[twin->index] = std::move(*record);
      else
        failed(twin->index, std::move(record).error());
    }
  if (failure) return fail(std::move(failure->second));
  std::vector<FileRecord> done;
  done.reserve(records.size());
  for (auto& record : records) done.push_back(std::move(*record));
  return done;
}

Result<FileRecord> compress_file(const Identity& identity, const std::atomic<bool>& cancel,
                                 std::string_view relative, const fs::path& absolute,
                                 const fs::path& cache) {
  const PackedFile one{std::string(relative), absolute};
  KS_TRY_ASSIGN(std::vector<FileRecord> records,
                compress_files(identity, cancel, std::span(&one, 1), cache, {}));
  return std::move(records.front());
}

namespace {

// The plain bytes of a WinZip AES-256 entry, made from its raw bytes as the
// archive holds them: decrypted, inflated (or taken as they are when
// stored), and the authentication code after them checked at the end. (The
// archive reader's own decryption reports a wrong code as a CRC mismatch,
// which AE-2's empty CRC makes every entry show, so the two could not be
// told apart.)
class SealedEntry {
 public:
  // `stored` is the entry's size in the archive: salt, verifier, data, code.
  SealedEntry(zip_file_t* raw, bool deflated, std::uint64_t stored)
      : raw_(raw), deflated_(deflated), stored_(stored) {}
  ~SealedEntry() {
    if (inflating_) inflateEnd(&stream_);
  }
  SealedEntry(const SealedEntry&) = delete;
  SealedEntry& operator=(const SealedEntry&) = delete;

  // Reads the salt and verifier and makes the keys from `password`.
  WinZipAes::Opened open(const std::string& password) {
    std::string lead(kSaltBytes + kVerifierBytes, '\0');
    if (stored_ < lead.size() + kCodeBytes || !read_exactly(lead.data(), lead.size()))
      return WinZipAes::Opened::failed;
    left_ = stored_ - lead.size() - kCodeBytes;
    if (deflated_) {
      if (inflateInit2(&stream_, -15) != Z_OK) return WinZipAes::Opened::failed;
      inflating_ = true;
    }
    return aes_.open(password, lead);
  }

  // Up to `size` plain bytes; 0 at the end of an entry whose code is right,
  // -1 when the entry is unreadable or its code is wrong.
  zip_int64_t read(char* out, std::size_t size) {
    for (;;) {
      if (at_ == held_) {
        // Once the data ends, what follows is the code.
        if (raw_end_) return (!deflated_ || streamed_) && code_right() ? 0 : -1;
        if (!refill()) return -1;
        continue;
      }
      if (!deflated_) {
        const std::size_t n = std::min(size, held_ - at_);
        std::memcpy(out, plain_.data() + at_, n);
        at_ += n;
        return static_cast<zip_int64_t>(n);
      }
      if (streamed_) return -1;  // bytes between the end of the stream and the code
      stream_.next_in = reinterpret_cast<Bytef*>(plain_.data() + at_);
      stream_.avail_in = static_cast<uInt>(held_ - at_);
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = static_cast<uInt>(size);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t before = at_;
      at_ = held_ - stream_.avail_in;
      const std::size_t made = size - stream_.avail_out;
      if (status == Z_STREAM_END)
        streamed_ = true;
      else if (status != Z_OK && status != Z_BUF_ERROR)
        return -1;
      if (made > 0) return static_cast<zip_int64_t>(made);
      if (status == Z_BUF_ERROR && at_ == before) return -1;
    }
  }

 private:
  // Raw bytes are only ever asked for up to the entry's size: past it, the
  // archive reader would judge a stored entry's encrypted bytes by its CRC.
  bool read_exactly(char* into, std::size_t size) {
    while (size > 0) {
      const zip_int64_t got = zip_fread(raw_, into, size);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // The next raw piece, decrypted; after the last one, the code.
  bool refill() {
    at_ = held_ = 0;
    if (left_ == 0) {
      raw_end_ = true;
      return read_exactly(code_.data(), kCodeBytes);
    }
    const zip_int64_t got =
        zip_fread(raw_, plain_.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(left_, plain_.size())));
    if (got <= 0) return false;
    held_ = static_cast<std::size_t>(got);
    left_ -= held_;
    return aes_.decrypt(plain_.data(), held_);
  }
  bool code_right() {
    auto code = aes_.code();
    return code && CRYPTO_memcmp(code->data(), code_.data(), kCodeBytes) == 0;
  }

  zip_file_t* raw_;
  bool deflated_;
  std::uint64_t stored_, left_ = 0;  // left: data bytes not read yet
  WinZipAes aes_;
  z_stream stream_{};
  bool inflating_ = false;
  std::array<char, kPiece> plain_{};  // the decrypted raw piece
  std::size_t at_ = 0, held_ = 0;     // in `plain_`: taken, held
  std::array<char, kCodeBytes> code_{};
  bool raw_end_ = false, streamed_ = false;
};

}  // namespace

Result<void> restore_file(const fs::path& object, const Identity& identity,
                          const std::atomic<bool>& cancel, const FileRecord& record,
                          const fs::path& target, RestoreFlush flush) {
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
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool stated = zip_stat_index(archive.get(), 0, 0, &stat) == 0;
  // An entry sealed as the objects are is read here from its raw bytes;
  // any other through the archive reader's own decryption.
  const bool sealed = stated && (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                      stat.encryption_method == ZIP_EM_AES_256 &&
                      (stat.valid & ZIP_STAT_COMP_METHOD) &&
                      (stat.comp_method == ZIP_CM_DEFLATE || stat.comp_method == ZIP_CM_STORE);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
      sealed ? zip_fopen_index(archive.get(), 0, ZIP_FL_ENCRYPTED)
             : zip_fopen_index_encrypted(archive.get(), 0, 0, password.c_str()),
      &zip_fclose);
  if (!entry) return fail(std::string(kObjectNotForDevice));
  std::optional<SealedEntry> plain;
  if (sealed) {
    plain.emplace(entry.get(), stat.comp_method == ZIP_CM_DEFLATE,
                  (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0);
    if (plain->open(password) != WinZipAes::Opened::ready)
      return fail(std::string(kObjectNotForDevice));
  }
  if (!stated || !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE) ||
      std::string_view(stat.name) != kEntryName || stat.size != record.size ||
      record.size > kMaxFileBytes)
    return fail(std::string(kObjectShapeInvalid));

  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!out.valid()) return fail(base::last_os_error());
  Sha256 restored;
  std::uint64_t total = 0;
  std::array<char, kPiece> piece;
  for (;;) {
    if (cancel.load()) return fail(std::string(kRestoreCancelled));
    const zip_int64_t got = plain ? plain->read(piece.data(), piece.size())
                                  : zip_fread(entry.get(), piece.data(), piece.size());
    if (got < 0) return fail(std::string(kEntryUnreadable));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > record.size) return fail(std::string(kRestoreTooLarge));
    restored.add(piece.data(), static_cast<std::size_t>(got));
    if (!platform::write_all(out.get(),
                             std::string_view(piece.data(), static_cast<std::size_t>(got))))
      return fail(base::last_os_error());
  }
  if (flush == RestoreFlush::now && ::fsync(out.get()) != 0) return fail(base::last_os_error());
  if (total != record.size || restored.hex_digest() != record.sha256)
    return fail(std::string(kRestoredMismatch));
  return {};
}

}  // namespace services::backup
