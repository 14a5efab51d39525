// World inspection and the import body.

#include "core/worlds/world_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <system_error>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/jobs/job.h"
#include "core/state/app.h"
#include "core/state/lock_sentences.h"
#include "core/worlds/file_copy.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_files.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/world_import_archive.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace worlds::world_import {
namespace {

namespace fs = std::filesystem;

// 64 * 1024^3 bytes. The same limit applies to the sizes an archive declares, to the bytes really
// extracted and to a source folder.
constexpr std::uint64_t k64GiB = 68'719'476'736ULL;
constexpr std::size_t kMaxWorlds = 32;
// The cancel flag is read once per piece, so this also bounds how much is copied after a cancel.
constexpr std::size_t kPiece = 64 * 1024;

// Lets a unique_ptr close the open entry on every return of copy_entry.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// stat follows symbolic links, so a link to a folder counts as a folder. A missing or unreadable
// path answers false.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates every missing folder of `path` below `root` with 0777 before the umask.
Result<void> make_folders(const fs::path& path) {
  // Folders that already exist are no error, so the copy steps can call this for the parent of
  // each file.
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(base::fs_error_text(error));
  return {};
}

// Removes the staging folder on every way out.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  ~Staging() {
    // Only an armed object deletes. If mkdir fails because the folder already exists, it belongs
    // to someone else and must stay.
    if (!armed_) return;
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing. After a successful publish the path
    // is gone and there is nothing left to remove.
    fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  void arm() { armed_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = false;
};

Result<void> copy_entry(const Archive& zip_file, const Entry& entry, const fs::path& target,
                        std::uint64_t& written, const base::CancelFlag& cancel) {
  // O_EXCL makes a second entry with the same target fail instead of overwriting the first, and
  // O_NOFOLLOW refuses a link as the last part. Every failure to open gets the same sentence.
  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out.valid()) return fail(std::string(kDuplicateEntry));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip_file.get(), entry.index, 0));
  if (!in) return fail(std::string(kDamagedData));
  std::vector<char> buffer(kPiece);
  for (;;) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
    // libzip compares the CRC when it reaches the end of the entry, so the loop must read until 0
    // for damage to be noticed.
    if (got < 0) return fail(std::string(kDamagedData));
    if (got == 0) break;
    // `written` runs on across all entries of the import. Counting real bytes before they are
    // written holds the limit even when the declared sizes are too small.
    written += static_cast<std::uint64_t>(got);
    if (written > k64GiB) return fail(std::string(kExtractedTooLarge));
    if (!platform::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(got)}))
      return fail(base::last_os_error());
  }
  // Closed by hand because a late write error may only be reported at this point, and a destructor
  // could not pass it on.
  if (!out.close()) return fail(base::last_os_error());
  return {};
}

Result<void> copy_from_zip(const jobs::Reporter& report, const fs::path& source,
                           std::string_view prefix, const fs::path& staging,
                           const base::CancelFlag& cancel) {
  KS_TRY_ASSIGN(Archive zip_file, archive(source));
  const std::uint64_t count = zip_file.entry_count();
  std::uint64_t written = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    auto entry = read_entry(zip_file, index);
    if (!entry) return fail(std::string(kEntryUnreadableImport));
    KS_TRY_ASSIGN(std::string name, entry_name(*entry));
    // The size check skips the entry of the world folder itself. With the prefix "World/", the
    // name "World/region/" leaves "region/", which is trimmed to "region" and created as a folder.
    if (name.starts_with(prefix) && name.size() > prefix.size()) {
      std::string_view rest = std::string_view(name).substr(prefix.size());
      if (!rest.starts_with("__MACOSX/") && rest != "session.lock") {
        std::string_view trimmed = rest;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        KS_TRY_ASSIGN(fs::path target, base::safe_relative(staging, trimmed));
        if (rest.ends_with('/')) {
          KS_TRY(make_folders(target));
        } else {
          // An archive need not have entries for its folders, so parents are created from the file
          // paths.
          KS_TRY(make_folders(target.parent_path()));
          KS_TRY(copy_entry(zip_file, *entry, target, written, cancel));
        }
      }
    }
    // Progress counts skipped entries too, so it reaches the total whichever world was chosen.
    report.report(kStepCopy, index + 1, count);
  }
  return {};
}

// Works in two passes: the first adds up sizes and creates folders, so a source that is too large
// fails before any file is copied; the second copies the collected list.
Result<void> copy_from_folder(const jobs::Reporter& report, const fs::path& source,
                              const fs::path& staging, const base::CancelFlag& cancel) {
  std::vector<worlds::SaveFile> listed;
  KS_TRY(worlds::files(source, source, listed, cancel));
  std::vector<worlds::Item> items;
  items.reserve(listed.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    KS_TRY(worlds::world_export_data::cancelled(cancel));
    struct stat info {};
    if (::stat(listed[i].path.c_str(), &info) != 0) return fail(base::last_os_error());
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Tested before the addition, because an unsigned sum would wrap around to a small number and
    // pass the limit.
    if (size > UINT64_MAX - total) return fail(std::string(kFolderSizeInvalid));
    total += size;
    if (total > k64GiB) return fail(std::string(kFolderTooLarge));
    KS_TRY_ASSIGN(fs::path target, base::safe_relative(staging, listed[i].relative));
    KS_TRY(make_folders(target.parent_path()));
    items.push_back({listed[i].path, std::move(target)});
  }
  return worlds::copy_all(items, cancel, [&](std::size_t copied, std::size_t count) {
    report.report(kStepCopy, copied, count);
  });
}

// For display only. The prefix does not pass through here, as import_job has to compare it
// exactly.
std::string display_name(std::string_view raw) {
  return base::utf8::lossy(raw);
}

}  // namespace

void to_json(json::value& out, const Source& source) {
  json::array candidates;
  for (const SourceWorld& world : source.candidates)
    candidates.push_back(json::object{{"prefix", world.prefix}, {"name", world.name}});
  out = json::object{{"kind", source.kind},
                     {"candidates", std::move(candidates)},
                     {"files", source.files},
                     {"bytes", source.bytes}};
}

Result<Source> inspect(const fs::path& source) {
  if (is_folder(source)) {
    KS_TRY_ASSIGN(fs::path level, base::safe_relative(source, "level.dat"));
    struct stat info {};
    if (::stat(level.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return fail(std::string(kFolderWithoutLevel));
    // The content is dropped; loading only proves that level.dat can be read. For a ZIP that proof
    // comes in import_job, after the copy.
    KS_TRY(worlds::load(level));
    // A path with a trailing slash has an empty file name: "saves/World/" becomes "saves/World"
    // and then "World".
    fs::path named = source.filename().empty() ? source.parent_path() : source;
    return Source{"folder", {{"", display_name(named.filename().string())}}, 0, 0};
  }

  KS_TRY_ASSIGN(Archive zip_file, archive(source));
  Source found{"zip", {}, zip_file.entry_count(), 0};
  for (std::uint64_t index = 0; index < found.files; ++index) {
    auto entry = read_entry(zip_file, index);
    if (!entry) return fail(std::string(kEntryUnreadableInspect));
    KS_TRY_ASSIGN(std::string name, entry_name(*entry));
    // Sizes are added for every entry, including those skipped below, so the limit covers the
    // whole archive and not just one world.
    if (entry->size > UINT64_MAX - found.bytes) return fail(std::string(kDeclaredSizeInvalid));
    found.bytes += entry->size;
    if (found.bytes > k64GiB) return fail(std::string(kDeclaredTooLarge));
    if (name.starts_with("__MACOSX/")) continue;
    // The slash in the suffix matters: "World/level.dat" is a world, "old-level.dat" is not.
    if (name != "level.dat" && !name.ends_with("/level.dat")) continue;
    std::string prefix = name.substr(0, name.size() - std::string_view("level.dat").size());
    std::string world_name;
    if (prefix.empty()) {
      world_name = display_name(source.stem().string());
    } else {
      // Without the last slash, "a/World/" gives "World". If no slash is left, rfind answers npos,
      // and npos + 1 wraps to 0, which keeps the whole name.
      std::string_view folder(prefix.data(), prefix.size() - 1);
      world_name = display_name(folder.substr(folder.rfind('/') + 1));
    }
    if (found.candidates.size() >= kMaxWorlds) return fail(std::string(kTooManyWorlds));
    found.candidates.push_back({std::move(prefix), std::move(world_name)});
  }
  if (found.candidates.empty()) return fail(std::string(kNoWorldInZip));
  return found;
}

Result<std::string> import_job(const jobs::Reporter& report, std::string_view instance_id,
                               const fs::path& game_folder, const fs::path& source,
                               std::string_view prefix, const base::CancelFlag& cancel) {
  state::AppState& state = *report.app().state();
  const std::string_view job_id = report.id();
  report.begin(kStepCheck);
  KS_TRY(worlds::world_export_data::cancelled(cancel));
  {
    // The lock is held only for this check and released at the end of the block, not during the
    // long copy.
    auto running = state.running_games.lock();
    if (!running) return fail(std::string(state::kRunningGamesUnreadable));
    if ((*running)->contains(std::string(instance_id))) return fail(std::string(kInstanceRunning));
  }
  // The source is inspected again because it may have changed since the user picked a world; the
  // prefix must still be among the candidates.
  KS_TRY_ASSIGN(Source found, inspect(source));
  bool listed = false;
  for (const SourceWorld& world : found.candidates) listed = listed || world.prefix == prefix;
  if (!listed) return fail(std::string(kWorldGone));

  // Keeps a game from opening a source world while it is copied.
  worlds::SaveLock source_lock;
  if (found.kind == "folder") {
    KS_TRY_ASSIGN(source_lock, worlds::editable(state, instance_id, source));
  }

  KS_TRY_ASSIGN(fs::path staging_path,
                base::safe_relative(game_folder, ".kestrove-import-" + std::string(job_id)));
  // Created before mkdir but armed only after it, so cleanup covers exactly the folder made by
  // this job.
  Staging staging(staging_path);
  if (::mkdir(staging_path.c_str(), 0777) != 0) return fail(base::last_os_error());
  staging.arm();

  report.begin(kStepCopy);
  if (found.kind == "zip") {
    KS_TRY(copy_from_zip(report, source, prefix, staging_path, cancel));
  } else {
    KS_TRY(copy_from_folder(report, source, staging_path, cancel));
  }

  // The last point at which a cancel is honoured. From here on the job either publishes or fails,
  // and level.dat is loaded from the copy, not the source.
  KS_TRY(worlds::world_export_data::cancelled(cancel));
  KS_TRY_ASSIGN(fs::path level, base::safe_relative(staging_path, "level.dat"));
  KS_TRY(worlds::load(level));

  report.begin(kStepPublish);
  KS_TRY_ASSIGN(fs::path saves, base::safe_relative(game_folder, "saves"));
  KS_TRY(make_folders(saves));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The id "0123abcd-0000-4000-8000-000000000000" contributes "0123abcd", which separates imports
  // that finish within the same second.
  KS_TRY_ASSIGN(fs::path target,
                base::safe_relative(saves, "imported-" + std::to_string(seconds) + "-" +
                                               std::string(job_id.substr(0, 8))));
  // One rename that never replaces: a folder made there in the meantime,
  // by anyone, stays as it was.
  if (std::error_code moved = platform::rename_no_replace(staging_path, target); moved) {
    if (moved == std::errc::file_exists) return fail(std::string(kTargetExists));
    return fail(base::fill(kPublishFailed, {base::fs_error_text(moved)}));
  }
  return base::fill(kImported, {target.string()});
}

}  // namespace worlds::world_import
