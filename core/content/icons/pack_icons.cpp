/*
 * Turns pack names into small PNG data URLs, with a disk cache in between. A request is checked
 * for kind, name count and instance, then waits for the single permit and runs its file work as a
 * blocking job. For each name the job resolves the pack path, derives a key from the pack's
 * current state and looks for a file of that name; on a miss it extracts, shrinks, stores and
 * trims. A changed pack simply gets another key, so old files are never invalidated, only trimmed.
 * Trouble with one pack gives that row a null image and leaves the others alone.
 */
#include "core/content/icons/pack_icons.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "core/base/ascii.h"
#include "core/base/async_semaphore.h"
#include "core/base/data_url.h"
#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/game/versions/content_roots.h"
#include "core/state/app_state.h"
#include "core/worlds/preview_images.h"

namespace fs = std::filesystem;

namespace content::icons {
namespace {

// In a pack folder this order is the order of preference. In an archive the list serves only as a
// set of names, and the first matching entry wins. The spellings must stay lower case, because
// archive names are lowered before the comparison.
constexpr std::array<std::string_view, 3> kCandidates = {"pack.png", "icon.png",
                                                         "shaders/pack.png"};
// Limits on the source picture, not on the thumbnail. The pixel limit equals 1024 x 1024, so a
// full-size square just passes.
constexpr std::uint32_t kMaxIconSide = 1024;
constexpr std::uint64_t kMaxIconPixels = 1'048'576;

// One icon job at a time, process-wide: cache files are written and trimmed
// by one writer.
base::AsyncSemaphore& worker_permit() {
  // A local static is built on first use and shared by all calls, which is what makes the limit
  // process-wide.
  static base::AsyncSemaphore permit(1);
  return permit;
}

// Writes the low byte first and at a fixed width, so the digest input does not depend on the
// machine's byte order. The value 0x0102 in 4 bytes gives 02 01 00 00.
void append_little_endian(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Nanoseconds since the epoch; nothing for a time before 1970.
std::optional<unsigned __int128> nanoseconds(const struct timespec& time) {
  // A negative count would turn into a huge number in the unsigned cast below and pass for a very
  // new file.
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(time.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(time.tv_nsec);
}

// The digest covers path, size and modification time, so a change in any of them leads to a new
// cache file. A pack dated before 1970 has no key and therefore no icon.
std::optional<std::string> cache_key(const fs::path& pack, const struct stat& info) {
  auto modified = nanoseconds(info.st_mtim);
  if (!modified) return std::nullopt;
  std::string material = base::utf8::lossy(pack.native());
  append_little_endian(material, static_cast<std::uint64_t>(info.st_size), 8);
  append_little_endian(material, *modified, 16);
  if (S_ISDIR(info.st_mode)) {
    // A folder's own time does not change when its icon file is replaced.
    for (std::string_view candidate : kCandidates) {
      auto path = game::versions::plain_relative(pack, candidate);
      struct stat icon {};
      // A missing candidate adds nothing, so the key also changes when one appears or goes away.
      if (!path || ::stat(path->c_str(), &icon) != 0) continue;
      append_little_endian(material, static_cast<std::uint64_t>(icon.st_size), 8);
      if (auto time = nanoseconds(icon.st_mtim)) append_little_endian(material, *time, 16);
    }
  }
  return base::sha256_hex(material);
}

// Accepts a single path component of at most 240 bytes. Both kinds of slash are refused, and so is
// a zero byte, at which the C file calls would end the path.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string png_url(std::string_view png) {
  return base::data_url("image/png", png);
}

// Has three outcomes: nothing means build the thumbnail, an empty string means answer with a null
// image, and other bytes are the PNG. lstat keeps a symbolic link from counting as a cache file. A
// file over 65,536 bytes counts as a miss and is written anew under the same name.
std::optional<std::string> cached(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxCachedBytes) return std::nullopt;
  // Bounded again, because the file may have grown since its size was taken.
  auto bytes = base::read_file_up_to(file, kMaxCachedBytes);
  if (!bytes || !*bytes) return std::string();  // unreadable: a null image, not a rebuild
  return std::move(**bytes);
}

// Any failing step gives nothing, and the caller then stores no file. A pack without a usable icon
// is therefore examined again on each request.
std::optional<std::string> thumbnail(const fs::path& pack) {
  auto source = source_icon(pack);
  if (!source) return std::nullopt;
  auto picture = worlds::decode(*source, kMaxIconSide, kMaxIconPixels);
  if (!picture) return std::nullopt;
  auto small = worlds::shrink(picture->width, picture->height, picture->pixels);
  auto png = worlds::encode(small.width, small.height, small.pixels);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::optional<std::string> icon_for(const fs::path& game_dir, const fs::path& cache_dir,
                                    std::string_view pack_folder, std::string_view name) {
  // Must come before the join below, which would otherwise let the name reach into other folders.
  if (!plain_name(name)) return std::nullopt;
  auto pack =
      game::versions::plain_relative(game_dir, std::string(pack_folder) + "/" + std::string(name));
  if (!pack) return std::nullopt;
  struct stat info {};
  if (::stat(pack->c_str(), &info) != 0) return std::nullopt;
  auto key = cache_key(*pack, info);
  if (!key) return std::nullopt;
  const fs::path file = cache_dir / (*key + ".png");

  if (auto bytes = cached(file)) {
    // Here the empty string from cached() becomes a null image without a rebuild.
    if (bytes->empty()) return std::nullopt;
    return png_url(*bytes);
  }
  auto png = thumbnail(*pack);
  if (!png) return std::nullopt;
  (void)base::atomic_write(file, *png);
  // Runs after the write so that the new file counts towards the limits. A failed write is
  // ignored, since the PNG in memory still answers this request.
  trim(cache_dir);
  return png_url(*png);
}

// Every name yields one row in its own place, repeated and refused names included.
std::vector<PackIcon> icon_job(const fs::path& game_dir, const fs::path& cache_dir,
                               std::string_view pack_folder,
                               const std::vector<std::string>& names) {
  std::vector<PackIcon> rows;
  rows.reserve(names.size());
  for (const std::string& name : names)
    rows.push_back({name, icon_for(game_dir, cache_dir, pack_folder, name)});
  return rows;
}

// The entry of a pack archive that holds its icon, by the archive's own order.
bool icon_entry_name(std::string_view name) {
  if (name.size() > 239) return false;
  // Lowering lets "Pack.PNG" match.
  const std::string lower = base::lower(name);
  if (std::find(kCandidates.begin(), kCandidates.end(), lower) != kCandidates.end()) return true;
  // Allows one enclosing folder of any name for pack.png alone: "inner/pack.png" has one slash and
  // matches, "a/b/pack.png" has two and does not, and neither does "inner/icon.png".
  return std::count(lower.begin(), lower.end(), '/') == 1 && lower.ends_with("/pack.png");
}

// Discarding closes the archive without writing anything back to the pack.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The first entry with a matching name settles the result. If it is too large or cannot be read,
// the search ends there and does not move on to a later match.
std::optional<std::string> icon_from_archive(const fs::path& pack) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(pack.c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || entries > kMaxArchiveEntries) return std::nullopt;
  for (zip_int64_t index = 0; index < entries; ++index) {
    // Raw mode returns the stored name bytes without any character conversion.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw || !icon_entry_name(raw)) continue;
    zip_stat_t info;
    zip_stat_init(&info);
    // The size field means something only when its flag is set, so the flag is tested first.
    if (zip_stat_index(archive.get(), index, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE) ||
        info.size > kMaxIconBytes)
      return std::nullopt;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return std::nullopt;
    // The declared size is the archive's word only; the read stops one byte
    // past the cap whatever it says.
    std::string bytes(kMaxIconBytes + 1, '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the entry ends or
    // the buffer is full. A full buffer holds 2,097,153 bytes, which the check below refuses.
    while (filled < bytes.size()) {
      const zip_int64_t got = zip_fread(entry.get(), bytes.data() + filled, bytes.size() - filled);
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxIconBytes) return std::nullopt;
    bytes.resize(filled);
    return bytes;
  }
  return std::nullopt;
}

// A candidate that is missing, not a regular file or too large gives way to the next one. A path
// that plain_relative refuses, or a failed read, ends the search instead.
std::optional<std::string> icon_from_folder(const fs::path& pack) {
  for (std::string_view candidate : kCandidates) {
    auto path = game::versions::plain_relative(pack, candidate);
    if (!path) return std::nullopt;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxIconBytes)
      continue;
    auto bytes = base::read_file_up_to(*path, kMaxIconBytes);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
  }
  return std::nullopt;
}

}  // namespace

void to_json(json::value& out, const PackIcon& icon) {
  json::object row;
  row["name"] = icon.name;
  // The key is written in both cases, so readers of a row find null and not a missing field.
  if (icon.image)
    row["image"] = *icon.image;
  else
    row["image"] = nullptr;
  out = std::move(row);
}

Result<std::string_view> folder(std::string_view kind) {
  // The views point to string literals, so they stay valid for as long as the program runs.
  if (kind == "resources") return std::string_view("resourcepacks");
  if (kind == "shaders") return std::string_view("shaderpacks");
  return fail(std::string(kKindWithoutIcons));
}

std::optional<std::string> source_icon(const fs::path& pack) {
  auto info = game::versions::ensure_plain_entry(pack);
  if (!info) return std::nullopt;
  if (S_ISDIR(info->st_mode)) return icon_from_folder(pack);
  // An archive over 512 MiB is not opened at all. Anything that is neither a folder nor a regular
  // file ends at the last return.
  if (S_ISREG(info->st_mode) && static_cast<std::uintmax_t>(info->st_size) <= kMaxPackArchiveBytes)
    return icon_from_archive(pack);
  return std::nullopt;
}

// Counts and removes regular files only, so folders and links inside the cache folder stay. A
// folder that cannot be listed is left as it is.
void trim(const fs::path& cache_dir) {
  struct CacheFile {
    fs::path path;
    std::optional<unsigned __int128> modified;
    std::uintmax_t size = 0;
  };
  std::vector<CacheFile> files;
  std::error_code error;
  fs::directory_iterator listing(cache_dir, error);
  if (error) return;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back(
        {it->path(), nanoseconds(info.st_mtim), static_cast<std::uintmax_t>(info.st_size)});
    // Bounds the work of one call; the totals below cover just the listed files.
    if (files.size() >= kTrimListLimit) break;
  }
  std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
    // Files dated before 1970 have no time value and sort as the oldest. Two of them compare as
    // equal, which the sort needs for a consistent order.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    return *a.modified < *b.modified;
  });
  std::uintmax_t total = 0;
  for (const auto& file : files) total += file.size;
  std::size_t count = files.size();
  for (const auto& file : files) {
    // Both limits must hold before removal stops. Three files of 3,000,000 bytes exceed 8,388,608,
    // so one goes and 6,000,000 remain.
    if (total <= kCacheMaxBytes && count <= kCacheMaxFiles) break;
    // A file that cannot be removed still counts, so a newer one goes in its place.
    if (::unlink(file.path.c_str()) != 0) continue;
    // The minimum keeps the unsigned total from wrapping below zero.
    total -= std::min(total, file.size);
    --count;
  }
}

boost::asio::awaitable<Result<std::vector<PackIcon>>> pack_icons(state::AppState& state,
                                                                 std::string id, std::string kind,
                                                                 std::vector<std::string> names) {
  // The cheap checks come first, so a bad request never waits for the permit or touches a pack.
  // The kind is checked even when the list of names is empty.
  auto pack_folder = folder(kind);
  if (!pack_folder) co_return fail(std::move(pack_folder).error());
  if (names.size() > kMaxNames) co_return fail(std::string(kTooManyNames));
  auto instance = state.instance(id);
  if (!instance) co_return fail(std::move(instance).error());

  // The permit is a local of the coroutine and so is held across the blocking job until this call
  // returns.
  auto permit = co_await worker_permit().acquire();
  if (!permit.owns()) co_return fail(std::string(kWorkerStopped));
  // The job owns copies of all it needs and does not touch the application state while it runs.
  auto job = [game_dir = fs::path(instance->game_dir),
              cache_dir = state.data_dir() / "cache" / "pack-icons",
              pack_folder = std::string(*pack_folder), names = std::move(names)] {
    return icon_job(game_dir, cache_dir, pack_folder, names);
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& failure) {
    // An exception thrown while the job runs becomes an ordinary error result.
    co_return fail(std::string(failure.what()));
  }
}

}  // namespace content::icons
