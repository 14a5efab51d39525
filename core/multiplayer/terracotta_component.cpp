/*
 * Checks what lies on disk before the component is used, and whether a start may go ahead.
 * `private_dir` prepares one folder level, and `cache_valid` runs `file_valid` on the files the
 * manifest names, which ties size and SHA-256 to the pinned values. `ensure_no_external` probes
 * the file that `global_lock` names, and `StartPermit` holders share one flag for the process.
 * Refusals travel as Result errors carrying the header's sentences, while the validity checks only
 * answer false.
 */
#include "core/multiplayer/terracotta_component.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/base/file_hash.h"
#include "core/base/json.h"
#include "core/multiplayer/lan_monitor.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"
#include "platform/file_lock.h"
#include "platform/user_folders.h"

namespace multiplayer::terracotta {
namespace {

constexpr std::size_t kReadBlock = 32 * 1024;

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// Being a function-local static, the flag is built on first use and shared by the process;
// try_take sets it and the holder clears it.
std::atomic<bool>& permit_taken() {
  static std::atomic<bool> taken{false};
  return taken;
}

// A failed allocation and a failed SHA-256 setup both leave `context` null, so the user of this
// holder tests one pointer before hashing.
struct DigestContext {
  DigestContext() : context(EVP_MD_CTX_new()) {
    if (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      context = nullptr;
    }
  }
  ~DigestContext() {
    if (context) EVP_MD_CTX_free(context);
  }
  EVP_MD_CTX* context;
};

}  // namespace

std::filesystem::path component_dir(const std::filesystem::path& data_dir,
                                    std::string_view platform) {
  return data_dir / "components" / "terracotta" / std::string(kVersion) / std::string(platform);
}

Result<void> private_dir(const std::filesystem::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno != ENOENT) return fail(base::last_os_error());
    if (::mkdir(path.c_str(), 0700) != 0) return fail(base::last_os_error());
    // mkdir cuts its mode by the umask: under 0277 the folder would come out as 0500, and this
    // brings it to 0700.
    if (::chmod(path.c_str(), 0700) != 0) return fail(base::last_os_error());
    return {};
  }
  // lstat does not follow links, so a link to a folder is refused here as well as a plain file.
  if (!S_ISDIR(own.st_mode)) return refuse(kNotAFolder);
  // The executable is run by its path after its digest was checked: nobody
  // else may be able to swap it in between, so the folder must be ours and
  // closed to others. The checks are made on the open folder itself.
  platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder.valid()) {
    // The path can change between lstat and open; a link or file that has appeared there gets the
    // same refusal.
    if (errno == ELOOP || errno == ENOTDIR) return refuse(kNotAFolder);
    return fail(base::last_os_error());
  }
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) return fail(base::last_os_error());
  if (!S_ISDIR(opened.st_mode) || opened.st_uid != ::geteuid()) return refuse(kNotAFolder);
  // The mask includes the setuid, setgid and sticky bits, so 02700 also counts as different.
  if ((opened.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
    return fail(base::last_os_error());
  return {};
}

// Size and content are read through one descriptor, so both belong to the same file even if the
// path is replaced meanwhile.
bool file_valid(const std::filesystem::path& path, const FileEntry& entry) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != entry.size)
    return false;
  DigestContext digest;
  if (!digest.context) return false;
  auto buffer = std::make_unique<unsigned char[]>(kReadBlock);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.get(), kReadBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // A file that grows after fstat is given up here, at most one block past the pinned size.
    if (total > entry.size) return false;
    if (EVP_DigestUpdate(digest.context, buffer.get(), static_cast<std::size_t>(got)) != 1)
      return false;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.context, out, &length) != 1) return false;
  return total == entry.size && base::hex_digest(out, length) == entry.digest;
}

bool cache_valid(const std::filesystem::path& folder, const Manifest& manifest) {
  struct stat own {};
  if (::lstat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
  if (!file_valid(folder / manifest.primary.name, manifest.primary)) return false;
  // Without a second entry the primary file alone decides.
  return !manifest.second || file_valid(folder / manifest.second->name, *manifest.second);
}

Result<std::filesystem::path> global_lock() {
  const auto home = platform::home_dir();
  if (!home) return refuse(kNoHome);
  return *home / "terracotta" / "terracotta.lock";
}

Result<void> ensure_no_external() {
  KS_TRY_ASSIGN(const std::filesystem::path lock, global_lock());
  struct stat followed {};
  // stat follows links, so a link whose target is missing ends here like a missing lock; lstat
  // below then tells a live link from a plain file.
  if (::stat(lock.c_str(), &followed) != 0) return {};
  struct stat own {};
  if (::lstat(lock.c_str(), &own) != 0) return fail(base::last_os_error());
  if (S_ISLNK(own.st_mode)) return refuse(kLockIsLink);
  platform::FileDescriptor file(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return refuse(kLockUnknown);
  // Taken and, by closing the file, released at once: nobody holds it.
  if (platform::lock_whole_file(file.get())) return refuse(kExternalRunning);
  return {};
}

Result<void> cancelled(const base::CancelFlag& cancel) {
  // A null flag means that the caller offers no cancel.
  if (cancel && cancel->load()) return refuse(kCancelled);
  return {};
}

Result<void> preparation_check(const base::CancelFlag& cancel, const LanMonitor* monitor) {
  KS_TRY(cancelled(cancel));
  // The cancel comes first, so a cancelled preparation reports that even if the LAN check would
  // fail too.
  if (monitor) KS_TRY(monitor->check(monitor->port(), true));
  return {};
}

Result<net::Client> download_client(const state::AppState& state) {
  net::HttpClientSettings settings = state.http_client();
  settings.request_timeout_seconds = kDownloadLimit.count();
  return net::state_client(settings);
}

std::optional<StartPermit> StartPermit::try_take() {
  bool expected = false;
  // Of several threads calling at once, the exchange succeeds for one; the others get nullopt
  // without waiting.
  if (!permit_taken().compare_exchange_strong(expected, true)) return std::nullopt;
  return StartPermit();
}

StartPermit& StartPermit::operator=(StartPermit&& other) noexcept {
  if (this != &other) {
    // A permit held before is given back first; the exchange then empties `other`, so its
    // destructor does not clear the flag.
    if (held_) permit_taken() = false;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

StartPermit::~StartPermit() {
  if (held_) permit_taken() = false;
}

Result<json::value> terracotta_status(const state::AppState& state) {
  const Manifest* manifest = this_manifest();
  json::object status;
  status["archive_bytes"] = manifest ? manifest->archive_size : 0;
  std::error_code error;
  // Only a regular file's presence is tested, without hashing; the error_code overload turns a
  // failed lookup into false.
  status["cached"] =
      manifest &&
      std::filesystem::is_regular_file(
          component_dir(state.data_dir(), manifest->platform) / manifest->primary.name, error);
  status["supported"] = manifest != nullptr;
  status["version"] = kVersion;
  return json::value(std::move(status));
}

}  // namespace multiplayer::terracotta
