/*
 * Finds an instance's schematic folder, decides which file names and paths are acceptable, and
 * lists the files in it from metadata alone. Work on a single file goes through item_path, which
 * checks the name with valid_name, the folder with root and then the file itself. A listing goes
 * from schematic_list to a worker thread, where list_files builds sorted entries that end up as
 * JSON. Nothing is cached, so each call checks the disk again. The only shared state used here is
 * the application's instances and its table of running games, which running and writable consult.
 */
#include "core/worlds/schematic_library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "core/base/ascii.h"
#include "core/base/digests.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/path_display.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {
namespace {

namespace fs = std::filesystem;

// Closes the directory stream on each early return of list_files. A unique_ptr skips its deleter
// for null, so closedir is not reached when opendir failed.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Writes the lowest byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
// `bytes` must not exceed 8, because shifting a 64-bit value by 64 or more is undefined.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Rounds down to whole milliseconds: 1 s and 1,999,999 ns give 1001. The sum is made in 128 bits
// so that a huge timestamp is clamped to the largest 64-bit value instead of wrapping.
std::uint64_t modified_millis(const struct stat& metadata) {
  if (metadata.st_mtim.tv_sec < 0) return 0;
  const auto seconds = static_cast<unsigned __int128>(metadata.st_mtim.tv_sec);
  const unsigned __int128 millis = seconds * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return millis > most ? most : static_cast<std::uint64_t>(millis);
}

// A digest that changes whenever the file is replaced or rewritten, from
// metadata alone: name, size, modification time, status-change time, inode.
std::string signature(std::string_view name, const struct stat& metadata) {
  std::string input(name);
  append_le(input, static_cast<std::uint64_t>(metadata.st_size), 8);
  // A time before the epoch adds no bytes at all, so the fields after it move up by sixteen.
  if (metadata.st_mtim.tv_sec >= 0) {
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(metadata.st_mtim.tv_sec) * 1'000'000'000 +
        static_cast<unsigned __int128>(metadata.st_mtim.tv_nsec);
    // The 128-bit count goes in as two halves, low half first, because append_le takes 64 bits at
    // a time.
    append_le(input, static_cast<std::uint64_t>(nanos), 8);
    append_le(input, static_cast<std::uint64_t>(nanos >> 64), 8);
  }
  append_le(input, static_cast<std::uint64_t>(metadata.st_ctim.tv_sec), 8);
  append_le(input, static_cast<std::uint64_t>(metadata.st_ctim.tv_nsec), 8);
  append_le(input, static_cast<std::uint64_t>(metadata.st_ino), 8);
  return base::sha256_hex(input);
}

// Gives the reason shown beside a file, and the order of the tests decides which one. A file can
// be previewable and still have a reason: with a 16 MiB input limit, a 10 MiB file passes the
// first test and gets the no-thumbnail text.
std::optional<std::string> withheld(std::uint64_t bytes, const RenderBudget& budget) {
  if (bytes > budget.input_bytes)
    return base::fill(kOverDetailLimit, {std::to_string(budget.input_bytes / 1'048'576)});
  if (bytes > kThumbnailMaxBytes) return std::string(kNoThumbnail);
  if (bytes == 0) return std::string(kEmptyFile);
  return std::nullopt;
}

// Compares only the part before the first dot, in ASCII upper case, with the Windows device names.
// "nul.tar.schem" is therefore reserved, while "com10.schem" is not, because its stem has five
// characters.
bool has_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

bool forbidden_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // The range test must come first: strchr converts its argument to char, so U+013A would be cut
  // to 0x3A and match the colon.
  return c < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<int>(c)) != nullptr;
}

json::value limits_value(const RenderBudget& budget) {
  return json::object{
      {"max_file_bytes", kMaxFileBytes},
      {"max_preview_bytes", budget.input_bytes},
      {"max_volume", budget.max_volume},
      {"max_blocks", budget.max_blocks},
      {"max_faces", budget.max_faces},
      {"thumbnail_max_volume", kThumbnailMaxVolume},
      {"thumbnail_max_bytes", kThumbnailMaxBytes},
  };
}

}  // namespace

json::value to_json(const Entry& entry) {
  return json::object{
      {"name", entry.name},
      {"bytes", entry.bytes},
      {"modified", entry.modified},
      {"format", entry.format},
      {"signature", entry.signature},
      {"previewable", entry.previewable},
      {"reason", entry.reason ? json::value(*entry.reason) : json::value(nullptr)},
  };
}

Result<fs::path> root(const fs::path& game_dir, bool create) {
  // Checks the game directory and then each parent, so a link higher up is refused too. For "/a/b"
  // it visits "/a/b", "/a" and "/"; a relative path ends at its first component, whose parent is
  // empty.
  for (fs::path current = game_dir;; current = current.parent_path()) {
    KS_TRY(game::versions::ensure_plain_entry(current));
    if (current == current.parent_path() || current.parent_path().empty()) break;
  }
  KS_TRY_ASSIGN(fs::path folder, game::versions::plain_relative(game_dir, kFolderName));
  std::error_code error;
  if (create) {
    fs::create_directories(folder, error);
    if (error) return fail(std::string(kCannotCreateFolder) + base::fs_error_text(error));
  }
  // A failed stat is let through, which is how a missing folder passes when `create` is false.
  struct stat metadata {};
  if (::stat(folder.c_str(), &metadata) == 0 && !S_ISDIR(metadata.st_mode))
    return fail(std::string(kNotAFolder));
  // Resolved again because the folder may have been created since the first call.
  return game::versions::plain_relative(game_dir, kFolderName);
}

std::optional<std::string> extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot alone does not start an extension, so ".schem" has none. The last dot counts:
  // "x..schematic" yields "schematic".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view tail = name.substr(dot + 1);
  if (!base::utf8::valid(tail)) return std::nullopt;
  std::string lowered = base::lower(tail);
  if (lowered == "schematic" || lowered == "litematic" || lowered == "schem") return lowered;
  return std::nullopt;
}

Result<void> valid_name(std::string_view name) {
  // The limit of 240 counts bytes, not characters, so a name in a multi-byte script reaches it
  // sooner.
  bool plain = !name.empty() && name.size() <= 240 && base::utf8::trim(name) == name;
  for (std::size_t at = 0; plain && at < name.size();)
    plain = !forbidden_character(base::utf8::next(name, at));
  // Tested before the reserved names, so "con.nbt" is reported as a bad name and "con.schem" as a
  // reserved one.
  if (!plain || !extension(name)) return fail(std::string(kBadName));
  if (has_reserved_stem(name)) return fail(std::string(kReservedName));
  return {};
}

Result<fs::path> item_path(const fs::path& game_dir, std::string_view name) {
  // The name comes first because it rules out separators; the join below then stays directly
  // inside the folder.
  KS_TRY(valid_name(name));
  KS_TRY_ASSIGN(fs::path folder, root(game_dir, false));
  KS_TRY_ASSIGN(fs::path path, game::versions::plain_relative(folder, name));
  auto metadata = game::versions::ensure_plain_entry(path);
  if (!metadata) return fail(std::string(kItemMissing));
  if (!S_ISREG(metadata->st_mode)) return fail(std::string(kItemNotRegular));
  return path;
}

Result<bool> running(state::AppState& state, std::string_view id) {
  auto table = state.running_games.lock();
  // An unreadable table is an error, not a "no", so writable refuses changes in that case too.
  if (!table) return fail(std::string(kRunningUnreadable));
  return (*table)->contains(std::string(id));
}

Result<void> writable(state::AppState& state, std::string_view id) {
  KS_TRY_ASSIGN(bool runs, running(state, id));
  if (runs) return fail(std::string(kGameRunning));
  return {};
}

Result<std::vector<Entry>> list_files(const fs::path& game_dir) {
  const RenderBudget budget = detail_budget();
  KS_TRY_ASSIGN(fs::path folder, root(game_dir, false));
  struct stat folder_metadata {};
  if (::stat(folder.c_str(), &folder_metadata) != 0) return std::vector<Entry>{};
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(base::last_os_error());
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return fail(base::last_os_error());
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || !base::utf8::valid(name)) continue;
    std::optional<std::string> format = extension(name);
    if (!format) continue;
    auto metadata = game::versions::ensure_plain_entry(folder / name);
    // Links, folders, pipes and files that vanished since readdir are skipped; one odd entry does
    // not fail the whole listing.
    if (!metadata || !S_ISREG(metadata->st_mode)) continue;
    // Tested before the insertion and after the filters: 4096 schematics are listed, the next one
    // fails the call, and other files do not count.
    if (entries.size() == kMaxListed) return fail(std::string(kTooManyListed));
    const auto bytes = static_cast<std::uint64_t>(metadata->st_size);
    entries.push_back({.name = std::string(name),
                       .bytes = bytes,
                       .modified = modified_millis(*metadata),
                       .format = std::move(*format),
                       .signature = signature(name, *metadata),
                       .previewable = bytes >= 1 && bytes <= budget.input_bytes,
                       .reason = withheld(bytes, budget)});
  }
  // Each name is lowered once and paired with its index, so the sort moves small keys, not
  // entries. Names that differ only in case keep the order readdir gave them.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(base::utf8::lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in the keys, so no entry is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

boost::asio::awaitable<Result<json::value>> schematic_list(state::AppState& state, std::string id) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  // Asked before the folder is read, so the flag may be slightly older than the items beside it.
  KS_CO_TRY_ASSIGN(bool runs, running(state, id));
  // The folder's checks touch the disk too, so they run on the worker as well.
  auto work = [game_dir = fs::path(
                   instance.game_dir)]() -> Result<std::pair<fs::path, std::vector<Entry>>> {
    KS_TRY_ASSIGN(fs::path folder, root(game_dir, false));
    KS_TRY_ASSIGN(std::vector<Entry> entries, list_files(game_dir));
    return std::pair{std::move(folder), std::move(entries)};
  };
  KS_CO_TRY_ASSIGN(auto listed, co_await base::blocking(std::move(work)));
  auto& [folder, entries] = listed;
  json::array items;
  items.reserve(entries.size());
  for (const Entry& entry : entries) items.push_back(to_json(entry));
  co_return json::object{
      {"items", std::move(items)},
      {"running", runs},
      {"folder", game::versions::display(folder)},
      {"limits", limits_value(detail_budget())},
  };
}

}  // namespace worlds::schematics
