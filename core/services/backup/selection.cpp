/*
 * Decides which worlds can be backed up and which of their files go into a snapshot. world_path
 * turns an instance and a world name into a folder once level.dat passes its checks, and
 * backup_worlds runs it on the entries of each instance's saves folder, dropping those it rejects.
 * checked_files takes a world folder as given and sends a Walk through it, which gathers allowed
 * files and stops at the first error or broken limit. The two halves share no state, so a caller
 * that needs a valid world has to go through world_path first.
 */
#include "core/services/backup/selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace services::backup {
namespace {

constexpr std::array<std::string_view, 8> kAllowedExtensions = {
    "mca", "mcr", "dat", "dat_old", "json", "nbt", "mcfunction", "mcmeta"};

// Changes ASCII letters alone and ignores the locale, so the bytes of other UTF-8 characters stay
// as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One pass over a world. folder recurses and hands regular files to file, which either adds to
// files_ or counts a skip; take then moves the result out and ends the walk's use.
class Walk {
 public:
  explicit Walk(const fs::path& world) : world_(world) {}

  Result<void> folder(const fs::path& folder, int depth) {
    // The world folder is depth 0, so 20 levels below it pass. The check comes before the folder
    // is opened, so even an empty folder at level 21 fails the walk.
    if (depth > kMaxDepth) return fail(std::string(kTooDeep));
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(base::fs_error_text(error));
    for (fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) return fail(base::fs_error_text(error));
      // symlink_status looks at the entry itself, so a link to a folder is counted as skipped and
      // can't lead the walk outside the world or into a loop.
      const fs::file_status status = it->symlink_status(error);
      if (error) return fail(base::fs_error_text(error));
      if (fs::is_symlink(status)) {
        ++files_.skipped;
      } else if (fs::is_directory(status)) {
        KS_TRY(this->folder(it->path(), depth + 1));
      } else if (fs::is_regular_file(status)) {
        // Pipes, sockets and devices match no branch: they are neither listed nor counted as
        // skipped.
        KS_TRY(file(it->path()));
      }
    }
    // A failed increment leaves the iterator at the end, so the loop stops as if finished and the
    // error is seen here. Without this check a partly read folder would pass as complete.
    if (error) return fail(base::fs_error_text(error));
    return {};
  }

  Result<void> file(const fs::path& path) {
    if (!base::lies_within(path, world_) || path == world_) return fail(std::string(kPathOutside));
    std::string relative = path.lexically_relative(world_).generic_string();
    // Comes before the kind is judged, so a badly encoded name fails the walk even when the file
    // would have been skipped.
    if (!base::utf8::valid(relative)) return fail(std::string(kNameEncoding));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (!allowed(relative)) {
      ++files_.skipped;
      return {};
    }
    // Skipped files have already returned, so the limit applies to listed ones: with 20,000 held,
    // the next allowed file fails.
    if (files_.files.size() >= kMaxFiles) return fail(std::string(kTooManyFiles));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(base::last_os_error());
    // A count of two or more means the same data has another name, perhaps outside the world.
    if (info.st_nlink >= 2) return fail(std::string(kHardLink));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
      return fail(std::string(kFileTooLargePrefix) + relative);
    files_.files.push_back({std::move(relative), path});
    return {};
  }

  CheckedFiles take() && { return std::move(files_); }

 private:
  fs::path world_;
  CheckedFiles files_;
};

}  // namespace

bool allowed(std::string_view relative) {
  // Matches the whole relative path in exact case, so "data/icon.png" and "icon.PNG" go on to the
  // extension list, which has no png.
  if (relative == "icon.png") return true;
  const std::string name = fs::path(std::string(relative)).filename().string();
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  // Only the text after the last dot counts: "region/r.0.0.MCA" gives "mca" and is allowed, while
  // "name." gives an empty extension and is not.
  const std::string extension = lower(std::string_view(name).substr(dot + 1));
  return std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), extension) !=
         kAllowedExtensions.end();
}

Result<fs::path> world_path(state::AppState& state, std::string_view instance_id,
                            std::string_view world) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  // The name must be a single path component, so that it can't point above or below the saves
  // folder's own entries.
  if (world.empty() || world == "." || world == ".." ||
      world.find_first_of("/\\") != std::string_view::npos)
    return fail(std::string(kWorldNameInvalid));
  KS_TRY_ASSIGN(fs::path saves, base::safe_relative(instance.game_dir, "saves"));
  KS_TRY_ASSIGN(fs::path folder, base::safe_relative(saves, world));

  const fs::path level = folder / "level.dat";
  struct stat info {};
  if (::lstat(level.c_str(), &info) != 0) return fail(std::string(kNoLevelDat));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kLevelDatNotRegular));
  // The file may have changed since lstat. O_NOFOLLOW makes the open fail on a link put there
  // meanwhile, and O_NONBLOCK keeps it from waiting on a pipe without a writer.
  platform::FileDescriptor file(platform::retry_on_eintr(
      [&] { return ::open(level.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file.valid()) return fail(base::last_os_error());
  auto first = worlds::first_inflated_byte(file.get(), worlds::Compression::gzip);
  if (!first) {
    // A read error keeps its own text, so a disk fault isn't reported as a bad format.
    if (first.error().kind == worlds::InflateError::read) return fail(first.error().text);
    return fail(std::string(kLevelDatNotGzip));
  }
  // In NBT the first byte is the root tag's type, and 10 is a compound; a list root, 9, is
  // refused.
  if (*first != 10) return fail(std::string(kLevelDatNoCompound));
  return folder;
}

Result<CheckedFiles> checked_files(const fs::path& world) {
  Walk walk(world);
  KS_TRY(walk.folder(world, 0));
  CheckedFiles files = std::move(walk).take();
  // Directory order is unspecified, so sorting makes the result repeatable. Strings compare by
  // byte, which puts "DIM-1" before "data".
  std::stable_sort(
      files.files.begin(), files.files.end(),
      [](const CheckedFile& a, const CheckedFile& b) { return a.relative < b.relative; });
  return files;
}

Result<json::value> backup_worlds(state::AppState& state) {
  std::vector<state::Instance> instances;
  {
    // The instances are copied so that the lock is released before the slower folder reads.
    auto db = state.database.lock();
    if (!db) return fail(std::string(state::kDatabaseLockBroken));
    instances = (**db).instances;
  }
  json::array worlds;
  for (const state::Instance& instance : instances) {
    const fs::path saves = fs::path(instance.game_dir) / "saves";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(saves.c_str()));
    // An instance without a readable saves folder adds no rows and doesn't fail the listing.
    if (!dir) continue;
    for (std::size_t examined = 0; examined < kMaxWorldsPerInstance;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counts entries looked at, not worlds accepted, so stray files and broken worlds use up the
      // limit of 500 as well.
      ++examined;
      // A name that isn't valid UTF-8 is looked up under its altered text, so it is left out
      // unless a world of that altered name exists.
      const std::string text = base::utf8::lossy(name);
      if (!world_path(state, instance.id, text)) continue;
      json::object row;
      row["instance"] = instance.name;
      row["instance_id"] = instance.id;
      row["world"] = text;
      worlds.push_back(std::move(row));
    }
  }
  return json::value(std::move(worlds));
}

}  // namespace services::backup
