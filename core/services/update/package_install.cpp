#include "core/services/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/folder_swap.h"
#include "platform/file_descriptor.h"

namespace services::update {

namespace fs = std::filesystem;

namespace {

using Installed = std::expected<void, InstallError>;

std::unexpected<InstallError> unusable() {
  return std::unexpected(InstallError{InstallError::Kind::package, {}});
}

std::unexpected<InstallError> io_failure(int code, const std::string& what) {
  if (code == EACCES || code == EPERM)
    return std::unexpected(InstallError{InstallError::Kind::permission_denied, {}});
  return std::unexpected(
      InstallError{InstallError::Kind::other, what + ": " + std::generic_category().message(code)});
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's name as a relative path without "." parts; nothing for an
// absolute name, an empty one or one with "..".
std::optional<fs::path> entry_path(const char* name) {
  if (!name || !*name || name[0] == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link's target seen from `entry` stays inside the unpacked folder.
bool link_stays_inside(const fs::path& entry, const char* target) {
  if (!target || !*target || target[0] == '/') return false;
  const fs::path resolved = (entry.parent_path() / target).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

// Where the link at `link` (relative to `root`) leads once every link on its
// way is followed through the unpacked tree: false when the walk climbs above
// `root`, meets an absolute target or too many links. A link's text alone
// says nothing: "y -> x/.." leaves the folder when x is a link to ".".
// Names that do not exist are taken as they read.
bool link_resolves_inside(const fs::path& root, const fs::path& link) {
  std::vector<std::string> at;
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  std::error_code error;
  const fs::path first = fs::read_symlink(root / link, error);
  if (error) return false;
  std::vector<std::string> pending;  // in reverse: the next part last
  auto push_target = [&](const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    std::vector<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push_target(first)) return false;
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& folder : at) here /= folder;
    here /= part;
    struct stat seen {};
    if (::lstat(here.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
      if (++hops > kMaxLinkHops) return false;
      const fs::path next = fs::read_symlink(here, error);
      if (error || !push_target(next)) return false;
      continue;  // resolved from the folder holding that link
    }
    at.push_back(part);
  }
  return true;
}

// Every folder above `relative` inside `root` is a real folder, made when missing.
Installed make_parents(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (const auto& part : relative.parent_path()) {
    current /= part;
    struct stat seen {};
    if (::lstat(current.c_str(), &seen) == 0) {
      if (!S_ISDIR(seen.st_mode)) return unusable();
      continue;
    }
    if (::mkdir(current.c_str(), 0755) != 0) return io_failure(errno, "mkdir");
  }
  return {};
}

Installed write_entry(archive* reader, const fs::path& target, mode_t mode) {
  platform::FileDescriptor file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!file.valid()) return io_failure(errno, "open");
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return unusable();
    if (offset != written && ::lseek(file.get(), offset, SEEK_SET) < 0)
      return io_failure(errno, "seek");
    const char* bytes = static_cast<const char*>(block);
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(file.get(), bytes + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(errno, "write");
      }
      done += static_cast<size_t>(n);
    }
    written = offset + static_cast<la_int64_t>(size);
  }
  if (::fchmod(file.get(), mode & 0777) != 0) return io_failure(errno, "chmod");
  if (::fsync(file.get()) != 0) return io_failure(errno, "fsync");
  return {};
}

Installed unpack(std::string_view package, const fs::path& root) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return io_failure(ENOMEM, "archive");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return unusable();
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  std::vector<fs::path> links;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    if (archive_entry_hardlink(entry)) return unusable();
    const char* name = archive_entry_pathname(entry);
    // The archive's own top folder "./" carries nothing.
    if (name && (std::strcmp(name, ".") == 0 || std::strcmp(name, "./") == 0)) continue;
    const auto relative = entry_path(name);
    if (!relative) return unusable();
    if (auto made = make_parents(root, *relative); !made) return made;
    const fs::path target = root / *relative;
    const mode_t mode = archive_entry_perm(entry);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (auto written = write_entry(reader.get(), target, mode); !written) return written;
        break;
      case AE_IFDIR: {
        struct stat seen {};
        if (::lstat(target.c_str(), &seen) == 0) {
          if (!S_ISDIR(seen.st_mode)) return unusable();
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          return io_failure(errno, "mkdir");
        }
        if (::chmod(target.c_str(), (mode & 0777) | 0700) != 0) return io_failure(errno, "chmod");
        break;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (!link_stays_inside(*relative, to)) return unusable();
        if (::symlink(to, target.c_str()) != 0) return io_failure(errno, "symlink");
        links.push_back(*relative);
        break;
      }
      default:
        return unusable();  // devices, pipes, sockets
    }
  }
  if (status != ARCHIVE_EOF) return unusable();
  // Unpacking follows no link, so the links are judged once the whole tree
  // stands: a later entry can change where an earlier link leads.
  for (const auto& link : links)
    if (!link_resolves_inside(root, link)) return unusable();
  return {};
}

// The first bytes of an executable's header that tell its format and,
// for ELF, its machine.
std::optional<std::array<unsigned char, 20>> header_of(const fs::path& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::array<unsigned char, 20> header{};
  if (::read(file.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
    return std::nullopt;
  return header;
}

bool runs_here(const fs::path& program, const fs::path& reference) {
  struct stat seen {};
  if (::lstat(program.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || !(seen.st_mode & S_IXUSR))
    return false;
  const auto ours = header_of(reference);
  const auto theirs = header_of(program);
  if (!ours || !theirs) return false;
  // The format's magic; for ELF also its class, byte order and machine.
  if (std::memcmp(ours->data(), theirs->data(), 4) != 0) return false;
  if (std::memcmp(ours->data(),
                  "\x7f"
                  "ELF",
                  4) == 0)
    return (*ours)[4] == (*theirs)[4] && (*ours)[5] == (*theirs)[5] &&
           (*ours)[18] == (*theirs)[18] && (*ours)[19] == (*theirs)[19];
  return std::memcmp(ours->data() + 4, theirs->data() + 4, 4) == 0;  // Mach-O processor
}

void sync_folder(const fs::path& folder) {
  platform::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

}  // namespace

std::expected<void, InstallError> install_package(std::string_view package, const fs::path& bundle,
                                                  std::string_view core_program,
                                                  const fs::path& reference) {
  const fs::path parent = bundle.parent_path();
  const std::string stem = "." + bundle.filename().string();
  const std::string tag = std::to_string(::getpid());
  const fs::path fresh = parent / (stem + ".new-" + tag);
  const fs::path aside = parent / (stem + ".old-" + tag);
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  if (::mkdir(fresh.c_str(), 0755) != 0) return io_failure(errno, "mkdir");

  auto unpacked = unpack(package, fresh);
  if (unpacked && !runs_here(fresh / core_program, reference)) unpacked = unusable();
  if (!unpacked) {
    fs::remove_all(fresh, ignored);
    return unpacked;
  }
  sync_folder(fresh);

  if (auto swapped = base::swap_folder(bundle, fresh, aside); !swapped) {
    if (swapped.error().step == base::FolderSwapFailure::Step::put_back)
      return std::unexpected(InstallError{InstallError::Kind::left_at, aside.string()});
    fs::remove_all(fresh, ignored);
    return io_failure(swapped.error().error, "rename");
  }
  sync_folder(parent);
  fs::remove_all(aside, ignored);
  return {};
}

}  // namespace services::update
