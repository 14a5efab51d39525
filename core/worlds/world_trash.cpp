/*
 * Lists the folders under the data directory's trash and moves one folder's data back to its
 * recorded place. Both jobs read info.json through read_info: a listing skips an entry whose
 * record fails, while a restore turns the failure into an error. A restore checks the id's shape,
 * the record, the target and that nothing is there yet, in that order, before it creates folders
 * and moves data. The awaitable forms run the _now forms through base::blocking, and the restoring
 * one first takes the state's operation lock.
 */
#include "core/worlds/world_trash.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/small_file.h"
#include "core/game/versions/tree_removal.h"
#include "core/state/app_state.h"
#include "core/worlds/world_moves.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

// closedir also closes the descriptor that dirfd returns, so that descriptor must not be closed
// separately.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12 digits.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// The record in an entry's info.json: a JSON object (null counts as an empty
// one) of at most 64 KiB in a regular file that is no link.
enum class InfoFailure { unreadable, unparsed };
// `unreadable` carries no text and also covers JSON of the wrong kind, such as an array;
// `unparsed` carries the parser's message, which a restore passes on.
std::expected<json::object, std::pair<InfoFailure, std::string>> read_info(const fs::path& entry) {
  auto text = game::versions::read_small_file(entry / "info.json", kMaxTrashInfoBytes,
                                              game::versions::FinalLink::refuse);
  if (!text) return std::unexpected(std::pair{InfoFailure::unreadable, std::string()});
  auto parsed = base::parse_tolerant(*text);
  if (!parsed) return std::unexpected(std::pair{InfoFailure::unparsed, parsed.error()});
  if (parsed->is_null()) return json::object();
  json::object* record = parsed->if_object();
  if (!record) return std::unexpected(std::pair{InfoFailure::unreadable, std::string()});
  return std::move(*record);
}

// `path` with no "." or ".." part and no empty part but a trailing one.
bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path.relative_path())
    if (part == "." || part == "..") return false;
  return true;
}

// Where `original` is, resolved below the game folder of the listed instance
// that holds its parent folder.
std::optional<fs::path> restore_target(state::AppState& state, const std::string& original) {
  const fs::path path(original);
  // A path that ends in a slash has no file name and is refused, as is "/" alone.
  if (!plain_absolute(path) || !path.has_filename()) return std::nullopt;
  std::vector<std::string> game_dirs;
  {
    // The folders are copied out inside this block, so the file system calls below run after the
    // database is let go.
    auto db = state.database.lock();
    if (!db) return std::nullopt;
    for (const auto& instance : (*db)->instances) game_dirs.push_back(instance.game_dir);
  }
  for (const std::string& game_dir : game_dirs) {
    std::error_code error;
    const fs::path recorded = fs::path(game_dir).lexically_normal();
    const fs::path canonical = fs::canonical(recorded, error);
    // The record may spell the folder as the instance does or with links resolved. If /g links to
    // /mnt/g, an original of /mnt/g/saves/Old matches only the second root.
    for (const fs::path& root : {recorded, error ? recorded : canonical}) {
      if (!root.is_absolute()) continue;
      const fs::path relative = path.lexically_relative(root);
      // Against root /g, /h/x becomes ../h/x and lies outside, and /g itself becomes "."; neither
      // can be a target.
      if (relative.empty() || *relative.begin() == ".." || relative == ".") continue;
      auto resolved = game::versions::plain_relative(root, relative.string());
      if (resolved) return *resolved;
    }
  }
  return std::nullopt;
}

}  // namespace

// Digits may be in either case, but the URN prefix must match exactly. No accepted form holds a
// slash or a dot, so the id stays a single path part after "trash/".
bool uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text)
      if (!hex(c)) return false;
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.starts_with(urn)) return hyphenated(text.substr(urn.size()));
  return hyphenated(text);
}

Result<json::value> list_trash_now(state::AppState& state) {
  json::array records;
  const fs::path trash = state.data_dir() / "trash";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(trash.c_str()));
  // A trash folder that can't be opened, a missing one included, lists as empty rather than as an
  // error.
  if (!dir) return json::value(std::move(records));
  std::size_t taken = 0;
  while (taken < kMaxTrashEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the entry is examined, so stray files and bad records use up the limit too.
    // It bounds the work done, not just the result.
    ++taken;
    struct stat metadata {};
    // Without following links, a link to a folder is not a directory here and is skipped.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(metadata.st_mode))
      continue;
    // The folder's name then replaces any "id" the record holds, since a restore finds the entry
    // by that name.
    auto record = read_info(trash / name);
    if (!record) continue;
    (*record)["id"] = base::utf8::lossy(name);
    records.push_back(std::move(*record));
  }
  return json::value(std::move(records));
}

boost::asio::awaitable<Result<json::value>> list_trash(state::AppState& state) {
  auto work = [&state] { return list_trash_now(state); };
  co_return co_await base::blocking(std::move(work));
}

Result<void> restore_trash_now(state::AppState& state, const std::string& id) {
  if (!uuid_text(id)) return fail(std::string(kBadTrashId));
  // The URN form passes uuid_text but is turned down here, with the path check's own error.
  KS_TRY_ASSIGN(fs::path entry, base::safe_relative(state.data_dir(), "trash/" + id));
  auto record = read_info(entry);
  if (!record) {
    if (record.error().first == InfoFailure::unparsed) return fail(record.error().second);
    return fail(std::string(kNoRestorePath));
  }
  const json::value* stored = record->if_contains("original");
  const json::string* original = stored ? stored->if_string() : nullptr;
  if (!original) return fail(std::string(kNoRestorePath));
  const std::optional<fs::path> target = restore_target(state, std::string(*original));
  if (!target) return fail(std::string(kBadOriginal));
  struct stat metadata {};
  // lstat also sees a link whose target is gone, so that counts as taken too.
  if (::lstat(target->c_str(), &metadata) == 0) return fail(std::string(kOriginalTaken));
  std::error_code error;
  fs::create_directories(target->parent_path(), error);
  if (error) return fail(base::fs_error_text(error));
  // A failed move returns here, before the entry is removed. Once the data is back, a failure to
  // remove the leftover folder doesn't fail the restore.
  KS_TRY(transfer(entry / "data", *target));
  (void)game::versions::remove_tree(entry.parent_path(), entry.filename().native());
  return {};
}

boost::asio::awaitable<Result<void>> restore_trash(state::AppState& state, std::string id) {
  // The guard lives in the coroutine's frame, so the lock is held until the blocking work has
  // finished.
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&state, id = std::move(id)] { return restore_trash_now(state, id); };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
