#include "core/services/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/folder_swap.h"
#include "core/net/transfer_batch.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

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

// Writes the entry's data where its blocks' offsets put it. The file ends
// at the entry's size: a sparse entry's last hole is made by extending the
// file, since no block covers it. A block past that size, or an entry that
// is not sparse and whose blocks stop short of it, is no usable package.
Installed write_entry(archive* reader, archive_entry* entry, const fs::path& target, mode_t mode) {
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return unusable();
  const la_int64_t size = archive_entry_size(entry);
  const bool sparse = archive_entry_sparse_count(entry) > 0;
  platform::FileDescriptor file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!file.valid()) return io_failure(errno, "open");
  la_int64_t end = 0;
  const void* block = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &length, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return unusable();
    if (offset < 0 || offset > size || static_cast<la_int64_t>(length) > size - offset)
      return unusable();
    const char* bytes = static_cast<const char*>(block);
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::pwrite(file.get(), bytes + done, length - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(errno, "write");
      }
      done += static_cast<std::size_t>(n);
    }
    end = std::max(end, offset + static_cast<la_int64_t>(length));
  }
  if (end < size) {
    if (!sparse) return unusable();
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return io_failure(errno, "write");
  }
  // The mode as the entry has it, whatever the process's mask took from it.
  if (::fchmod(file.get(), mode & 0777) != 0) return io_failure(errno, "chmod");
  return {};
}

Installed unpack_entries(archive* reader, const fs::path& root, std::vector<fs::path>& links) {
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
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
        if (auto written = write_entry(reader, entry, target, mode); !written) return written;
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
  return {};
}

// The package's gzip stream, inflated as the tar reader asks for more, into
// one reused buffer. Members follow one another as gzip allows; zlib checks
// each member's CRC and length at its end. What follows the last member is
// not read.
class GzipSource {
 public:
  static bool takes(std::string_view package) {
    return package.size() >= 2 && static_cast<unsigned char>(package[0]) == 0x1f &&
           static_cast<unsigned char>(package[1]) == 0x8b && package.size() <= UINT_MAX;
  }
  explicit GzipSource(std::string_view package) : buffer_(kBufferBytes) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(package.data()));
    z_.avail_in = static_cast<uInt>(package.size());
    ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    broken_ = !ready_;
  }
  ~GzipSource() {
    if (ready_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next inflated bytes: empty at the stream's end, nothing when the
  // stream is broken (cut short, a bad CRC or length among them).
  std::optional<std::string_view> next() {
    if (broken_) return std::nullopt;
    if (ended_) return std::string_view();
    z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_out = static_cast<uInt>(buffer_.size());
    while (z_.avail_out > 0) {
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_OK) continue;
      if (status == Z_STREAM_END) {
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b &&
            inflateReset(&z_) == Z_OK)
          continue;  // another member
        ended_ = true;
        break;
      }
      broken_ = true;  // Z_BUF_ERROR here: the input ended inside a member
      break;
    }
    const std::size_t made = buffer_.size() - z_.avail_out;
    if (made > 0) return std::string_view(buffer_.data(), made);
    if (broken_) return std::nullopt;
    return std::string_view();
  }

  // Once the tar has ended: the stream after it reaches its proper end
  // within a tar's usual padding, so a package cut short or with a broken
  // check is refused, however early its tar ended.
  bool ends_whole() {
    std::size_t after = 0;
    for (;;) {
      const auto more = next();
      if (!more) return false;
      if (more->empty()) return true;
      after += more->size();
      if (after > kPaddingBytes) return false;
    }
  }

 private:
  static constexpr std::size_t kBufferBytes = 1u << 20;
  // Far more than the record padding tar writers add after the archive's end.
  static constexpr std::size_t kPaddingBytes = 1u << 20;

  z_stream z_{};
  std::vector<char> buffer_;
  bool ready_ = false, ended_ = false, broken_ = false;
};

la_ssize_t read_inflated(archive* reader, void* client, const void** block) {
  auto next = static_cast<GzipSource*>(client)->next();
  if (!next) {
    archive_set_error(reader, EINVAL, "broken gzip stream");
    return ARCHIVE_FATAL;
  }
  *block = next->data();
  return static_cast<la_ssize_t>(next->size());
}

Installed unpack(std::string_view package, const fs::path& root) {
  // A package is a gzip tar; nothing else is read.
  if (!GzipSource::takes(package)) return unusable();
  // Outlives the reader, which reads its buffer.
  GzipSource source(package);
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return io_failure(ENOMEM, "archive");
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &source, nullptr, read_inflated, nullptr) != ARCHIVE_OK)
    return unusable();
  std::vector<fs::path> links;
  if (auto read = unpack_entries(reader.get(), root, links); !read) return read;
  if (!source.ends_whole()) return unusable();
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

// A regular file with its owner's run bit at `relative` inside `root`,
// reached through real folders only.
bool executable_at(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  struct stat seen {};
  for (const auto& part : relative.parent_path()) {
    at /= part;
    if (::lstat(at.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
  }
  at /= relative.filename();
  return ::lstat(at.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && (seen.st_mode & S_IXUSR);
}

// Every program the installed bundle has, the unpacked one has too, each
// a regular executable file in its place.
bool holds_programs_of(const fs::path& unpacked, const fs::path& bundle,
                       std::span<const std::string_view> programs) {
  for (const std::string_view program : programs) {
    struct stat seen {};
    if (::lstat((bundle / program).c_str(), &seen) != 0) continue;
    if (!executable_at(unpacked, program)) return false;
  }
  return true;
}

// One flush of the file system the unpacked folder is on, shared with the
// installs flushing it at the same time; where that flush does not hold,
// each file and folder by itself, the folders after what they hold.
Installed flush_tree(const fs::path& root) {
  platform::FileDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return io_failure(errno, "open");
  if (net::flush_file_systems({top.get()}).front()) return {};
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_symlink(error)) continue;  // its folder's flush keeps it
    if (it->is_directory(error)) {
      folders.push_back(it->path());
      continue;
    }
    platform::FileDescriptor one(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!one.valid() || ::fsync(one.get()) != 0) return io_failure(errno, "fsync");
  }
  if (error) return io_failure(error.value(), "fsync");
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    platform::FileDescriptor one(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!one.valid() || ::fsync(one.get()) != 0) return io_failure(errno, "fsync");
  }
  if (::fsync(top.get()) != 0) return io_failure(errno, "fsync");
  return {};
}

// The names an install gives its copies beside the bundle, each with the
// process id of the install that made it.
struct Beside {
  std::string fresh_prefix, aside_prefix;
  explicit Beside(const fs::path& bundle)
      : fresh_prefix("." + bundle.filename().string() + ".new-"),
        aside_prefix("." + bundle.filename().string() + ".old-") {}
};

// The process id a copy's name ends with, when it names a process that is
// not running (nor this one): only then is the copy a leftover.
bool left_by_ended_process(std::string_view tag) {
  if (tag.empty() || tag.size() > 9 || tag.find_first_not_of("0123456789") != tag.npos)
    return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(tag)));
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void settle_after_kill(const fs::path& bundle) {
  const Beside names(bundle);
  const fs::path parent = bundle.parent_path();
  std::vector<fs::path> fresh, aside;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(names.fresh_prefix) &&
        left_by_ended_process(std::string_view(name).substr(names.fresh_prefix.size())))
      fresh.push_back(it->path());
    else if (name.starts_with(names.aside_prefix) &&
             left_by_ended_process(std::string_view(name).substr(names.aside_prefix.size())))
      aside.push_back(it->path());
  }
  // Killed between setting the old bundle aside and putting the new one
  // in: the old one, whole, goes back under its name.
  struct stat seen {};
  if (::lstat(bundle.c_str(), &seen) != 0 && errno == ENOENT && !aside.empty()) {
    std::sort(aside.begin(), aside.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code ignored;
      return fs::last_write_time(a, ignored) > fs::last_write_time(b, ignored);
    });
    if (!platform::rename_no_replace(aside.front(), bundle)) {
      sync_folder(parent);
      aside.erase(aside.begin());
    }
  }
  for (const auto& copy : fresh) fs::remove_all(copy, error);
  for (const auto& copy : aside) fs::remove_all(copy, error);
}

std::expected<void, InstallError> install_package(std::string_view package, const fs::path& bundle,
                                                  const BundleLayout& layout,
                                                  const fs::path& reference) {
  settle_after_kill(bundle);
  const fs::path parent = bundle.parent_path();
  const Beside names(bundle);
  const std::string tag = std::to_string(::getpid());
  const fs::path fresh = parent / (names.fresh_prefix + tag);
  const fs::path aside = parent / (names.aside_prefix + tag);
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  fs::remove_all(aside, ignored);
  if (::mkdir(fresh.c_str(), 0755) != 0) return io_failure(errno, "mkdir");

  auto unpacked = unpack(package, fresh);
  if (unpacked && !runs_here(fresh / layout.core, reference)) unpacked = unusable();
  if (unpacked && !holds_programs_of(fresh, bundle, layout.programs))
    unpacked = std::unexpected(InstallError{InstallError::Kind::lacks_programs, {}});
  if (unpacked) unpacked = flush_tree(fresh);
  if (!unpacked) {
    fs::remove_all(fresh, ignored);
    return unpacked;
  }

  auto swapped = base::swap_folder(bundle, fresh, aside);
  if (!swapped) {
    if (swapped.error().step == base::FolderSwapFailure::Step::put_back)
      return std::unexpected(InstallError{InstallError::Kind::left_at, aside.string()});
    fs::remove_all(fresh, ignored);
    return io_failure(swapped.error().error, "rename");
  }
  sync_folder(parent);
  fs::remove_all(*swapped, ignored);
  return {};
}

}  // namespace services::update
