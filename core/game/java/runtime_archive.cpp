/*
 * Unpacks a gzip-compressed tar into a staging folder through libarchive, keeping only regular
 * files and folders. Each entry passes the cancel check, the size budget and the name check before
 * anything is created for it, and its parent folder must resolve to a place inside the staging
 * folder. Files get their mode and time right after their data, folders only after the last entry.
 * A failure returns at once and leaves what was already unpacked, so the caller has to deal with
 * the staging folder. install_archive wraps the same work for coroutines.
 */
#include "core/game/java/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/runtime.h"
#include "core/game/versions/path_display.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace game::java {

namespace {

// Nothing unpacked is writable by group or others, nor carries set-id or
// sticky bits; the owner keeps full rights on folders so a runtime can later
// be replaced or removed.
constexpr mode_t kFileModeMask = 0755;

// Lets unique_ptr free the reader on every return path.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// What a folder entry asks for, held back until all entries are written.
struct FolderFixup {
  fs::path path;
  mode_t mode;
  bool has_time;
  timespec time;
};

// Compares whole path components, so "/a/stage2" is not inside "/a/stage", as a comparison of text
// prefixes would claim. A folder counts as inside itself.
bool inside(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c)
    if (c == candidate.end() || *b != *c) return false;
  return true;
}

IoError unpack_error(int errno_value, const fs::path& target) {
  return io_error(errno_value, "failed to unpack `" + game::versions::display(target) + "`");
}

// The resolved form of `folder` must lie inside the staging folder.
IoResult<void> check_inside(const fs::path& staging, const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return io_fail(io_error(error.value()));
  if (!inside(staging, resolved)) return io_fail(invalid_storage(std::string(kArchivePathUnsafe)));
  return {};
}

// Creates every component but the last: for "jdk/bin/java" that is "jdk" and "jdk/bin". An
// existing component is accepted here whatever it is, because the resolved path is checked before
// each mkdir and once more at the end.
IoResult<void> create_parents(const fs::path& staging, const std::vector<std::string>& components,
                              const fs::path& target) {
  fs::path current = staging;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    fs::path next = current / components[i];
    struct stat metadata {};
    if (::lstat(next.c_str(), &metadata) != 0) {
      // Must come before mkdir, or a link among the existing components could have a folder
      // created outside the staging folder.
      if (auto checked = check_inside(staging, current); !checked) return checked;
      // EEXIST is accepted because the folder may have appeared since the lstat.
      if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST)
        return io_fail(io_error(
            errno, "failed to create `" + game::versions::display(target.parent_path()) + "`"));
    }
    current = std::move(next);
  }
  // Covers the case where all parents already existed and the loop checked nothing.
  return check_inside(staging, current);
}

IoResult<void> write_file(archive* reader, archive_entry* entry, const fs::path& target) {
  struct stat metadata {};
  // An existing file or link is removed and not opened, so a repeated name ends with the later
  // entry and nothing is written through a link.
  if (::lstat(target.c_str(), &metadata) == 0) {
    if (S_ISDIR(metadata.st_mode)) return io_fail(unpack_error(EISDIR, target));
    if (::unlink(target.c_str()) != 0) return io_fail(unpack_error(errno, target));
  }
  // O_EXCL insists on a new file. It stays private to the owner until its final mode is set below.
  platform::FileDescriptor file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return io_fail(unpack_error(errno, target));
  const int fd = file.get();
  auto failed = [](IoError error) { return io_fail(std::move(error)); };
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    // Warnings are tolerated; only statuses worse than ARCHIVE_WARN end the unpacking.
    if (status < ARCHIVE_WARN)
      return failed(IoError{IoKind::invalid_data, archive_error_string(reader)
                                                      ? archive_error_string(reader)
                                                      : "archive read error"});
    const char* bytes = static_cast<const char*>(block);
    while (size > 0) {
      // pwrite may write less than asked. If 60 of 100 bytes at offset 512 are written, the next
      // round writes the other 40 at 572. Explicit offsets also leave the holes of sparse files
      // unwritten.
      ssize_t written = platform::retry_on_eintr([&] { return ::pwrite(fd, bytes, size, offset); });
      if (written < 0) return failed(unpack_error(errno, target));
      bytes += written;
      size -= static_cast<size_t>(written);
      offset += written;
    }
  }
  // A sparse file may end in a hole with no data block. With data up to 4096 and a declared size
  // of 10000, this extends the file to 10000.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      ::ftruncate(fd, archive_entry_size(entry)) != 0)
    return failed(unpack_error(errno, target));
  // fchmod ignores the umask, so the result depends only on the archive and the mask.
  if (::fchmod(fd, archive_entry_perm(entry) & kFileModeMask) != 0)
    return failed(unpack_error(errno, target));
  // Set after the last write and resize, which would change the time again. The access time is
  // left alone, and a failure to set the time is ignored.
  if (archive_entry_mtime_is_set(entry)) {
    timespec times[2] = {{0, UTIME_OMIT},
                         {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    ::futimens(fd, times);
  }
  // Closed explicitly because some write errors appear only at close.
  if (!file.close()) return io_fail(unpack_error(errno, target));
  return {};
}

}  // namespace

IoResult<void> unpack_runtime_archive(const fs::path& archive_path, const fs::path& staging_path,
                                      const base::CancelFlag& cancel, std::uint64_t budget) {
  std::error_code error;
  fs::create_directories(staging_path, error);
  if (error) return io_fail(io_error(error.value()));
  // Later checks compare resolved folders with this path. If it still contained a link, each of
  // them would seem to lie outside.
  fs::path staging = fs::canonical(staging_path, error);
  if (error) return io_fail(io_error(error.value()));

  // Declared before the reader, so it is destroyed after it.
  platform::FileDescriptor file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return io_fail(io_error(errno));
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  auto archive_failure = [&] {
    const char* text = archive_error_string(reader.get());
    return io_fail(IoError{IoKind::invalid_data, text ? text : "archive read error"});
  };
  // The reader borrows the descriptor; it is closed after the reader is gone.
  if (archive_read_open_fd(reader.get(), file.get(), 1 << 16) != ARCHIVE_OK)
    return archive_failure();

  std::vector<FolderFixup> folders;
  std::uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return archive_failure();
    // Checked once for each entry, so a file already being written is finished before a
    // cancellation takes effect.
    if (cancel && cancel->load())
      return io_fail(IoError{IoKind::interrupted, std::string(kInstallCancelled)});

    std::uint64_t declared =
        archive_entry_size(entry) > 0 ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    // Written as a subtraction because total + declared could itself wrap around and look small.
    if (declared > std::numeric_limits<std::uint64_t>::max() - total)
      return io_fail(invalid_storage(std::string(kUnpackOverflow)));
    total += declared;
    if (total > budget) return io_fail(invalid_storage(std::string(kUnpackTooLarge)));

    const mode_t type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // Comes after the size was counted, so skipped entries use up budget too.
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR)) continue;

    const char* name = archive_entry_pathname(entry);
    if (!name) return io_fail(invalid_storage(std::string(kArchivePathUnsafe)));
    std::vector<std::string> components;
    // "/jdk-17/release" splits into "/", "jdk-17" and "release", and a trailing slash yields an
    // empty part. Dropping these makes every name relative to the staging folder.
    for (const auto& part : fs::path(name)) {
      const std::string& text = part.native();
      if (text.empty() || text == "." || text == "/") continue;
      if (text == "..") return io_fail(invalid_storage(std::string(kArchivePathUnsafe)));
      components.push_back(text);
    }
    // A name such as "./" means the staging folder itself, which already exists.
    if (components.empty()) continue;
    fs::path target = staging;
    for (const auto& component : components) target /= component;

    if (auto parents = create_parents(staging, components, target); !parents) return parents;
    if (type == AE_IFDIR) {
      struct stat metadata {};
      // The owner gets full rights for now so that later entries can be written inside. A folder
      // that already exists, perhaps as the parent of an earlier entry, is fine; anything else at
      // that place is an error.
      if (::mkdir(target.c_str(), 0700) != 0 &&
          !(errno == EEXIST && ::lstat(target.c_str(), &metadata) == 0 &&
            S_ISDIR(metadata.st_mode)))
        return io_fail(unpack_error(errno == EEXIST ? EEXIST : errno, target));
      // A folder stored as 0555 ends up as 0755, because the owner bits are added back after
      // masking.
      folders.push_back({target,
                         static_cast<mode_t>((archive_entry_perm(entry) & kFileModeMask) | 0700),
                         archive_entry_mtime_is_set(entry) != 0,
                         {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}});
      continue;
    }
    if (auto written = write_file(reader.get(), entry, target); !written) return written;
  }

  // Folder modes and times last, deepest first, so that writing into them
  // was never blocked and their times are not disturbed afterwards.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    ::chmod(it->path.c_str(), it->mode);
    // A folder without a stored time keeps the one it got while being filled.
    if (it->has_time) {
      timespec times[2] = {{0, UTIME_OMIT}, it->time};
      ::utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  return {};
}

boost::asio::awaitable<IoResult<void>> install_archive(fs::path archive, fs::path staging,
                                                       base::CancelFlag cancel) {
  // The closure owns the paths and the flag, so the work does not depend on the caller's objects.
  // No budget is passed on, so the default applies.
  auto unpack = [archive = std::move(archive), staging = std::move(staging),
                 cancel = std::move(cancel)] {
    return unpack_runtime_archive(archive, staging, cancel);
  };
  co_return co_await base::blocking(std::move(unpack));
}

}  // namespace game::java
