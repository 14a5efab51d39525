/*
 * Moves a world save, or a single file or folder, by trying a rename that refuses to overwrite and
 * falling back on a copy when the rename fails for another reason than a taken name. The copy is
 * built under a marked, unique name in the target's own folder, with SHA-1 compared file by file,
 * and then renamed into place. The source is removed last, so it stays whole until the target is
 * there. move_world takes the operation lock and hands the blocking work to move_world_now, which
 * also holds the save's own lock.
 */
#include "core/worlds/world_moves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "core/base/async_mutex.h"
#include "core/base/file_hash.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/game/versions/tree_removal.h"
#include "core/state/app_state.h"
#include "core/worlds/file_copy.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

// Deleter for unique_ptr, so each return in copy_checked closes its directory.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies one regular file and compares the SHA-1 of both copies.
Result<void> copy_file_checked(const fs::path& source, const fs::path& target,
                               std::string_view mismatch) {
  const base::CancelFlag never = std::make_shared<std::atomic<bool>>(false);
  KS_TRY(copy_one(source, target, never));
  // Both files are read after the copy, so a source that changed meanwhile can show up as a
  // mismatch too.
  KS_TRY_ASSIGN(std::string original, base::file_hash(source));
  KS_TRY_ASSIGN(std::string copied, base::file_hash(target));
  if (original != copied) return fail(std::string(mismatch));
  return {};
}

// lstat does not follow links, so a dangling link counts as present. Any failure of lstat gives
// false; the rename that follows still refuses a taken name.
bool exists_here(const fs::path& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

// Removes a folder tree or a file through its parent, never following a link.
Result<void> remove_entry(const fs::path& path, bool folder) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().native();
  return folder ? game::versions::remove_tree(parent, name)
                : game::versions::remove_file(parent, name);
}

std::string rename_error(const std::error_code& error, std::string_view taken) {
  if (error == std::errc::file_exists) return std::string(taken);
  return base::os_error_text(error.value());
}

}  // namespace

// Recurses once per folder level. mkdir comes first and fails on an existing target, so nothing is
// merged into a folder already there.
Result<void> copy_checked(const fs::path& source, const fs::path& target) {
  if (::mkdir(target.c_str(), 0777) != 0) return fail(base::last_os_error());
  std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
  if (!dir) return fail(base::last_os_error());
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(base::last_os_error());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The caller may hold this file as the save's lock; it is skipped at every depth.
    if (name == "session.lock") continue;
    struct stat metadata {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(base::last_os_error());
    const fs::path from = source / name, to = target / name;
    if (S_ISLNK(metadata.st_mode)) return fail(std::string(kMoveHasLink));
    if (S_ISDIR(metadata.st_mode)) {
      KS_TRY(copy_checked(from, to));
    } else if (S_ISREG(metadata.st_mode)) {
      KS_TRY(copy_file_checked(from, to, kMoveVerifyFailed));
    } else {
      return fail(std::string(kMoveHasSpecialFile));
    }
  }
}

Result<void> transfer(const fs::path& source, const fs::path& target) {
  if (exists_here(target)) return fail(std::string(kTargetExists));
  std::error_code renamed = platform::rename_no_replace(source, target);
  if (!renamed) return {};
  // The target can appear after the check above. Other errors, such as a different file system,
  // lead to the copy.
  if (renamed == std::errc::file_exists) return fail(std::string(kTargetExists));

  struct stat metadata {};
  if (::lstat(source.c_str(), &metadata) != 0) return fail(base::last_os_error());
  // A copy reads through what it is given: a link is never copied in place
  // of what it names.
  if (S_ISLNK(metadata.st_mode)) return fail(std::string(kMoveHasLink));
  if (!S_ISDIR(metadata.st_mode) && !S_ISREG(metadata.st_mode))
    return fail(std::string(kMoveHasSpecialFile));
  const bool folder = S_ISDIR(metadata.st_mode);
  // Beside the target, so the last step is a rename within one folder and the target never shows a
  // half-made copy.
  const fs::path temporary =
      target.parent_path() / (std::string(kTransferMark) + base::new_uuid_v4());
  auto copied = folder ? copy_checked(source, temporary)
                       : copy_file_checked(source, temporary, kCopyVerifyFailed);
  if (!copied) {
    (void)remove_entry(temporary, folder);
    return copied;
  }
  if (std::error_code placed = platform::rename_no_replace(temporary, target); placed) {
    (void)remove_entry(temporary, folder);
    return fail(rename_error(placed, kTargetExists));
  }
  if (auto removed = remove_entry(source, folder); !removed)
    return fail(std::string(kTransferSourceLeft) + removed.error());
  return {};
}

Result<std::string> move_world_now(state::AppState& state, const std::string& id,
                                   const std::string& name, const std::string& destination) {
  KS_TRY_ASSIGN(fs::path save, world(state, id, name));
  // Kept until the function returns, so the save stays locked through the copy and the removal.
  KS_TRY_ASSIGN(SaveLock lock, editable(state, id, save));
  std::error_code error;
  // canonical resolves links and fails on a path that does not exist. With both paths resolved, a
  // destination that reaches the save through a link is still found to lie inside it.
  const fs::path folder = fs::canonical(fs::path(destination), error);
  if (error) return fail(std::string(kNoDestinationFolder));
  const fs::path canonical_save = fs::canonical(save, error);
  if (error) return fail(base::fs_error_text(error));
  if (base::lies_within(folder, canonical_save)) return fail(std::string(kDestinationInsideSave));

  const fs::path target = folder / name;
  if (exists_here(target)) return fail(std::string(kSaveNameTaken));
  std::error_code renamed = platform::rename_no_replace(canonical_save, target);
  if (!renamed) return target.string();
  if (renamed == std::errc::file_exists) return fail(std::string(kSaveNameTaken));

  // Another file system: a checked copy beside the target first.
  const std::string hidden = std::string(kMoveMark) + base::new_uuid_v4();
  if (auto copied = copy_checked(canonical_save, folder / hidden); !copied) {
    (void)game::versions::remove_tree(folder, hidden);
    return fail(copied.error());
  }
  if (std::error_code placed = platform::rename_no_replace(folder / hidden, target); placed)
    return fail(rename_error(placed, kSaveNameTaken));
  if (auto removed = game::versions::remove_tree(canonical_save.parent_path(),
                                                 canonical_save.filename().native());
      !removed)
    return fail(std::string(kMoveSourceLeft) + removed.error());
  return target.string();
}

boost::asio::awaitable<Result<std::string>> move_world(state::AppState& state, std::string id,
                                                       std::string name, std::string destination) {
  // The guard lives in the coroutine frame, so the lock is held until the blocking work has
  // finished.
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&state, id = std::move(id), name = std::move(name),
               destination = std::move(destination)] {
    return move_world_now(state, id, name, destination);
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
