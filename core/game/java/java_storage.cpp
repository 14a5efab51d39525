/*
 * Chooses a folder for managed Java runtimes, proves it usable and later swaps an unpacked runtime
 * into it. select_storage walks a list of roots such as the one storage_roots builds and runs
 * prepare_storage on each until one succeeds. replace_managed_runtime expects the new runtime to
 * be unpacked already under "runtimes" in the same root, and moves it by renaming. No state is
 * kept between calls: everything is read from the disk again, and failures come back as values
 * carrying display text.
 */
#include "core/game/java/java_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/base/folder_swap.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/uuid.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/path_display.h"
#include "platform/app_support_dir.h"

namespace fs = std::filesystem;

namespace game::java {

std::string runtime_id(std::uint64_t major, std::string_view arch) {
  // 17 and "x64" give "java-17-x64". The same string names the runtime folder and, in
  // prepare_storage, the partial download.
  return "java-" + std::to_string(major) + "-" + std::string(arch);
}

std::vector<fs::path> storage_roots(const fs::path& data_dir) {
  std::vector<fs::path> roots{data_dir};
  auto support = platform::application_support_dir();
  if (!support) return roots;
  fs::path second = *support / kBundleId;
  // A relative second path is dropped, since its meaning would change with the working directory.
  if (!second.is_absolute() || second == data_dir) return roots;
  std::error_code error_a, error_b;
  fs::path canonical_data = fs::canonical(data_dir, error_a);
  fs::path canonical_second = fs::canonical(second, error_b);
  // Two spellings of one folder, such as a link and its target, count as one root. canonical fails
  // on a folder that does not exist yet; then both paths are kept.
  if (!error_a && !error_b && canonical_data == canonical_second) return roots;
  roots.push_back(std::move(second));
  return roots;
}

namespace {

IoResult<void> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return io_fail(io_error(error.value()));
  return {};
}

IoResult<fs::path> plain(const fs::path& root, std::string_view relative) {
  auto joined = game::versions::plain_relative(root, relative);
  if (!joined) return io_fail(invalid_storage(joined.error()));
  return *joined;
}

IoResult<void> plain_tree(const fs::path& path) {
  auto checked = game::versions::ensure_plain_tree(path);
  if (!checked) return io_fail(invalid_storage(checked.error()));
  return {};
}

}  // namespace

IoResult<void> probe_writable(const fs::path& folder) {
  if (auto created = create_folders(folder); !created) return created;
  // The random name, together with O_EXCL below, keeps the probe from touching a file that is
  // already there.
  const fs::path name = folder / (".kestrove-write-" + base::new_uuid_v4());
  const fs::path done = fs::path(name.native() + ".done");
  auto attempt = [&]() -> IoResult<void> {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return io_fail(io_error(errno));
    ssize_t written = ::write(fd, "1", 1);
    // Saved at once because close may overwrite errno before the write error is reported.
    int write_errno = errno;
    if (::close(fd) != 0 && written == 1) return io_fail(io_error(errno));
    // A write that returns 0 sets no errno, so it is reported as EIO.
    if (written != 1) return io_fail(io_error(written < 0 ? write_errno : EIO));
    if (::rename(name.c_str(), done.c_str()) != 0) return io_fail(io_error(errno));
    if (::unlink(done.c_str()) != 0) return io_fail(io_error(errno));
    return {};
  };
  // The result is taken before the cleanup, so the two unlinks, which simply fail when nothing is
  // left, cannot change it.
  IoResult<void> result = attempt();
  ::unlink(name.c_str());
  ::unlink(done.c_str());
  return result;
}

// Creates the root first, then probes both folders. The partial download and the runtime folder
// are only examined, never created, so a missing one is not an error.
IoResult<void> prepare_storage(const fs::path& root, std::string_view id) {
  if (auto created = create_folders(root); !created) return created;
  for (std::string_view folder : {"runtimes", "downloads/java"}) {
    auto path = plain(root, folder);
    if (!path) return io_fail(path.error());
    if (auto probed = probe_writable(*path); !probed) return probed;
  }

  // The folder is checked as a plain path; the file itself is judged below,
  // so a link in its place is reported as what it is.
  auto download_folder = plain(root, "downloads/java");
  if (!download_folder) return io_fail(download_folder.error());
  // For "java-17-x64" this is "java-17-x64.tar.gz.partial".
  const fs::path download = *download_folder / (std::string(id) + ".tar.gz.partial");
  struct stat metadata {};
  if (::lstat(download.c_str(), &metadata) != 0) {
    if (errno != ENOENT) return io_fail(io_error(errno));
  } else if (!S_ISREG(metadata.st_mode)) {
    return io_fail(invalid_storage(std::string(kDownloadNotRegular)));
  } else {
    // Opening without O_TRUNC or O_CREAT proves the partial file is writable and keeps its bytes.
    // O_NOFOLLOW still refuses a link that took its place after the lstat.
    int fd = ::open(download.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io_fail(io_error(errno));
    ::close(fd);
  }

  auto runtime = plain(root, "runtimes/" + std::string(id));
  if (!runtime) return io_fail(runtime.error());
  // Nothing is installed under this id yet, so there is no old runtime to check.
  if (::lstat(runtime->c_str(), &metadata) != 0) return {};
  if (auto checked = plain_tree(*runtime); !checked) return checked;
  if (!S_ISDIR(metadata.st_mode))
    return io_fail(invalid_storage(std::string(kRuntimeNotFolderPrepare)));
  // An existing runtime folder must be writable itself, not only its parent.
  return probe_writable(*runtime);
}

Result<std::pair<std::size_t, fs::path>> select_storage(const std::vector<fs::path>& roots,
                                                        std::string_view id) {
  // Collects "root：reason" pairs joined by "；", used only when no root works. An empty list of
  // roots gives the general message alone.
  std::string attempts;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto prepared = prepare_storage(roots[i], id);
    if (prepared) return std::pair{i, roots[i]};
    if (!attempts.empty()) attempts += "；";
    attempts += game::versions::display(roots[i]) + "：" + prepared.error().text;
  }
  return fail(std::string(kNoStorageRoot) + attempts);
}

bool valid_staging_name(std::string_view name) {
  constexpr std::string_view prefix = ".java-";
  if (!name.starts_with(prefix)) return false;
  std::string_view uuid = name.substr(prefix.size());
  // 32 hex digits and 4 hyphens make 36 characters in groups of 8-4-4-4-12, which puts the hyphens
  // at 8, 13, 18 and 23. As nothing else is accepted, the name cannot contain a slash or "..".
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    char c = uuid[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

IoResult<void> replace_managed_runtime(const fs::path& root, std::string_view staging_name,
                                       std::uint64_t major, std::string_view arch) {
  if (!valid_staging_name(staging_name))
    return io_fail(invalid_storage(std::string(kStagingInvalid)));
  const std::string id = runtime_id(major, arch);
  // Compares against the ids built from each supported major and known architecture, so 17 with
  // "x64" passes while 11 with "x64" is refused before any path is touched.
  bool managed = false;
  for (auto m : kSupportedMajors)
    for (auto a : kKnownArchs)
      if (id == runtime_id(m, a)) managed = true;
  if (!managed) return io_fail(invalid_storage(std::string(kNotManagedRuntime)));

  auto staging = plain(root, "runtimes/" + std::string(staging_name));
  if (!staging) return io_fail(staging.error());
  auto runtime = plain(root, "runtimes/" + id);
  if (!runtime) return io_fail(runtime.error());
  if (auto checked = plain_tree(*staging); !checked) return checked;
  struct stat metadata {};
  // The name alone proves little: the staged entry must exist and be a folder, and lstat does not
  // accept a link to one.
  if (::lstat(staging->c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
    return io_fail(invalid_storage(std::string(kStagingInvalid)));

  const bool old_exists = ::lstat(runtime->c_str(), &metadata) == 0;
  // metadata now describes the old runtime and is meaningful only when lstat succeeded.
  if (old_exists) {
    if (auto checked = plain_tree(*runtime); !checked) return checked;
    if (!S_ISDIR(metadata.st_mode))
      return io_fail(invalid_storage(std::string(kRuntimeNotFolderReplace)));
  }
  // The backup sits beside the runtime under "runtimes", with a fresh UUID so that it does not
  // meet an earlier leftover.
  auto backup_path = base::safe_relative(root, "runtimes/.java-replacing-" + base::new_uuid_v4());
  if (!backup_path) return io_fail(invalid_storage(backup_path.error()));
  const fs::path& backup = *backup_path;

  // With no old runtime a single rename is enough and no backup is needed.
  if (!old_exists) {
    if (::rename(staging->c_str(), runtime->c_str()) != 0) {
      IoError error = io_error(errno);
      return io_fail(io_error_like(error, std::string(kReplaceIncomplete) + error.text));
    }
    return {};
  }
  auto swapped = base::swap_folder(*runtime, *staging, backup);
  if (!swapped) {
    using Step = base::FolderSwapFailure::Step;
    const base::FolderSwapFailure& failure = swapped.error();
    IoError error = io_error(failure.error);
    // The step tells where the old runtime is now. After set_aside or put_in it is at its usual
    // place; after put_back it is still in the backup folder, so that message gives the backup
    // path and both errors, the failed restore before the failed replacement.
    switch (failure.step) {
      case Step::set_aside:
        return io_fail(io_error_like(error, std::string(kOldRuntimeBusy) + error.text));
      case Step::put_in:
        return io_fail(io_error_like(error, std::string(kReplaceIncomplete) + error.text));
      case Step::put_back:
        return io_fail(IoError{
            IoKind::other, base::fill(kReplaceFailed, {game::versions::display(backup), error.text,
                                                       io_error(failure.put_in_error).text})});
    }
  }
  std::error_code error;
  // The new runtime is already in place here. An error from this point on means only that the old
  // copy could not be fully deleted, not that the swap failed.
  fs::remove_all(*swapped, error);
  if (error)
    return io_fail(IoError{
        IoKind::other,
        base::fill(kBackupLeft, {game::versions::display(*swapped), base::fs_error_text(error)})});
  return {};
}

}  // namespace game::java
