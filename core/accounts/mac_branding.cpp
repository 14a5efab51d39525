/*
 * Points the Dock's tiles for this product at the running bundle and gives them the current label.
 * A repair locates the bundle, reads the Dock domain, plans the edits on a copy, backs up the
 * untouched snapshot and reads again to notice a concurrent edit; only then does it store the new
 * tile list and read it back. Failures travel as error text, while an exception marks the shared
 * RepairLock broken and shuts out later repairs under it. The coroutine at the end runs such a
 * repair as a blocking step and turns its answer into JSON.
 */
#include "core/accounts/mac_branding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "platform/platform_identity.h"

namespace accounts::mac_branding {

namespace plist = platform::plist;

namespace {

constexpr std::string_view kPersistentApps = "persistent-apps";
constexpr std::string_view kTileData = "tile-data";
constexpr std::string_view kFileData = "file-data";
constexpr std::string_view kFileLabel = "file-label";
constexpr std::string_view kUrlString = "_CFURLString";
constexpr std::string_view kBundleIdKey = "bundle-identifier";

// A success with zero counts and no backup path, so a run from the wrong place is a status and not
// an error.
DockBrandingResult foreign_bundle() {
  return {.status = "not-product-app-bundle"};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (base::lower(a[i]) != base::lower(b[i])) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes, so the result need not be UTF-8 and the caller has to check it. One malformed
// escape rejects the whole text.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" i is 1 and the size 3, so 3 >= 3 rejects it,
    // while "a%41" has size 4 and goes on.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2E" gives 2 * 16 + 14 = 46, the full stop.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A tile's URL names a bundle of this product: a local file URL whose path
// decodes to an absolute UTF-8 path ending in one of the product's names.
bool product_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme) || url.size() <= kScheme.size()) return false;
  std::string_view rest = url.substr(kScheme.size());
  // The slash after the host stays as the root of the path. Another host leaves text that does not
  // begin with '/', which the next check refuses.
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  if (!rest.starts_with('/')) return false;
  std::optional<std::string> path = percent_decoded(rest);
  // "%00" is a well-formed escape, so a NUL can only be looked for after decoding.
  if (!path || !base::utf8::valid(*path) || path->find('\0') != std::string::npos) return false;
  std::string_view name = *path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  // The path begins with '/', so rfind finds one. "/Applications/Kestrove.app/" has lost its last
  // slash by now and gives "Kestrove.app"; a bare "/" gives an empty name, which is refused.
  name = name.substr(name.rfind('/') + 1);
  return product_app_name(name);
}

// The path's components, without empty ones.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (part != "/" && !part.empty()) out.push_back(part.string());
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return base::utf8::lossy(path.string());
}

// Runs with the lock held. No return above set_value has stored anything in the Dock domain.
Result<DockBrandingResult> repair_locked(const std::filesystem::path& folder,
                                         platform::DockPreferences& preferences,
                                         platform::RunningBundle& bundle) {
  Result<std::optional<std::string>> location = native::current_bundle(bundle);
  if (!location) return std::unexpected(location.error());
  // The outer Result carries a failure, the inner optional says whether this is the launcher's
  // bundle at all.
  if (!*location) return foreign_bundle();

  Result<plist::Dictionary> first = native::snapshot(preferences);
  if (!first) return std::unexpected(first.error());
  Result<native::Plan> planned = native::plan(*first, **location);
  if (!planned) return std::unexpected(planned.error());
  // Leaves before the backup, so repeated runs over a repaired Dock do not pile up files.
  if (planned->changed == 0)
    return DockBrandingResult{.status = "unchanged", .matched = planned->matched};

  Result<std::filesystem::path> written = native::backup(*first, folder);
  if (!written) return std::unexpected(written.error());
  std::string backup_path = path_text(*written);

  Result<plist::Dictionary> second = native::snapshot(preferences);
  if (!second) return std::unexpected(second.error());
  // The plan was made from `first`, and storing its list over a newer domain would drop the other
  // program's edit. A difference under any key counts, not just in the tile list. The backup
  // exists by now, so its path is reported.
  if (!(plist::Value{*second} == plist::Value{*first}))
    return DockBrandingResult{.status = "concurrent-change-skipped",
                              .matched = planned->matched,
                              .backup_path = backup_path};

  const plist::Value* apps = plist::find(planned->domain, kPersistentApps);
  if (!apps) return std::unexpected(std::string(kListGone));
  // Stores the tile list alone; the other keys of the planned copy are not written back.
  preferences.set_value(kPersistentApps, *apps);

  Result<plist::Dictionary> after = native::snapshot(preferences);
  // A failed read does not tell whether the write took effect, so the message says it may have and
  // names the backup.
  if (!after) return std::unexpected(after.error() + std::string(kMaybeWritten) + backup_path);
  const plist::Value* stored = plist::find(*after, kPersistentApps);
  if (!stored) return std::unexpected(std::string(kCannotConfirm));
  // Compares only the tile list, so another program changing a different key meanwhile does not
  // count as a conflict.
  if (!(*stored == *apps)) return std::unexpected(std::string(kChangedWhileWriting) + backup_path);
  return DockBrandingResult{.status = "updated",
                            .matched = planned->matched,
                            .changed = planned->changed,
                            .backup_path = backup_path,
                            .needs_dock_reload = true};
}

}  // namespace

json::value to_json(const DockBrandingResult& result) {
  json::object out;
  out["status"] = result.status;
  out["matched"] = result.matched;
  out["changed"] = result.changed;
  // The key is there for every status, as null when no backup was made.
  out["backup_path"] = result.backup_path ? json::value(*result.backup_path) : json::value(nullptr);
  out["needs_dock_reload"] = result.needs_dock_reload;
  return out;
}

bool product_app_name(std::string_view name) {
  // Both names have 12 bytes, so one length test serves both; "Kestrove 2.app" has 14 and fails
  // here.
  return name.size() == 12 && (iequals(name, "Vantlock.app") || iequals(name, "Kestrove.app"));
}

namespace native {

RepairLock REPAIR_LOCK;

std::string location_url(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that the shift yields an index from 0 to 15 even for bytes above 0x7F. A space,
  // 0x20, becomes "%20".
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (!out.ends_with('/')) out += '/';
  return out;
}

// Takes the layout's executable folder off the end of the executable's own folder and judges what
// remains: with "Contents/MacOS", "/Applications/Kestrove.app/Contents/MacOS/vantlock" leaves the
// root "/Applications/Kestrove.app".
Result<std::optional<std::string>> current_bundle(platform::RunningBundle& running) {
  std::optional<platform::MainBundle> bundle = running.main_bundle();
  if (!bundle || bundle->identifier != kBundleIdentifier) return std::optional<std::string>();
  if (!bundle->executable) return std::unexpected(std::string(kNoExecutablePath));
  const platform::PlatformIdentity& layout = platform::this_platform();
  std::filesystem::path executable = *bundle->executable;
  std::filesystem::path folder = executable.parent_path();
  std::filesystem::path inside(layout.bundle_executable_folder);
  std::vector<std::string> folder_parts = components(folder);
  std::vector<std::string> inside_parts = components(inside);
  // The folder must be strictly longer, which leaves at least one component for the bundle and
  // keeps the step back from end() in range.
  if (!executable.has_filename() || folder_parts.size() <= inside_parts.size() ||
      !std::equal(inside_parts.begin(), inside_parts.end(),
                  folder_parts.end() - static_cast<std::ptrdiff_t>(inside_parts.size())))
    return std::optional<std::string>();
  std::filesystem::path root = folder;
  for (std::size_t i = 0; i < inside_parts.size(); ++i) root = root.parent_path();
  std::vector<std::string> root_parts = components(root);
  std::vector<std::string> volumes = components(layout.mounted_volumes_folder);
  // Whole components are compared, so with "/Volumes" as the folder, "/VolumesOld" is not taken
  // for a mounted volume.
  bool on_volume = root.is_absolute() && root_parts.size() >= volumes.size() &&
                   std::equal(volumes.begin(), volumes.end(), root_parts.begin());
  bool translocated = false;
  for (const std::string& part : root_parts)
    if (part == layout.translocation_component) translocated = true;
  if (!product_app_name(root.filename().string()) || on_volume || translocated)
    return std::optional<std::string>();
  std::string text = root.string();
  // Comes after the refusals, so a foreign bundle with such a path is still answered with nothing
  // instead of an error.
  if (!base::utf8::valid(text)) return std::unexpected(std::string(kPathNotUtf8));
  // Every byte has an encoding: kCannotEncode stays for a platform whose
  // conversion can fail.
  return std::optional<std::string>(location_url(text));
}

Result<plist::Dictionary> snapshot(platform::DockPreferences& preferences) {
  // repair_locked compares snapshots to notice other programs' edits, which works only if each one
  // is read after a synchronization.
  if (!preferences.synchronize()) return std::unexpected(std::string(kCannotSynchronize));
  std::optional<plist::Dictionary> all = preferences.copy_all();
  if (!all) return std::unexpected(std::string(kCannotRead));
  return std::move(*all);
}

const plist::Value* get(const plist::Value& value, std::string_view key) {
  const plist::Dictionary* dictionary = value.dictionary();
  return dictionary ? plist::find(*dictionary, key) : nullptr;
}

void set(plist::Dictionary& dictionary, std::string_view key, std::string_view text) {
  plist::put(dictionary, key, plist::Value{std::string(text)});
}

// An empty optional differs from every string, so plan() can compare a missing or non-string entry
// directly with a constant. The view looks into `value` and must not outlive it.
std::optional<std::string_view> text(const plist::Value* value) {
  if (!value || !value->text()) return std::nullopt;
  return *value->text();
}

// Edits a copy, because the caller still needs the original for the backup and the comparison. A
// missing tile list means no matches; one of another type is an error.
Result<Plan> plan(const plist::Dictionary& snapshot, std::string_view location) {
  Plan out{.domain = snapshot};
  plist::Value* apps = plist::find(out.domain, kPersistentApps);
  if (!apps) return out;
  plist::Array* tiles = apps->array();
  if (!tiles) return std::unexpected(std::string(kListMalformed));
  for (plist::Value& tile : *tiles) {
    plist::Value* tile_data =
        tile.dictionary() ? plist::find(*tile.dictionary(), kTileData) : nullptr;
    if (!tile_data || !tile_data->dictionary()) continue;
    // The identifier alone is not enough: a tile must also hold a URL that names the product, or
    // it is skipped and not counted.
    if (text(get(*tile_data, kBundleIdKey)) != kBundleIdentifier) continue;
    plist::Value* file_data = plist::find(*tile_data->dictionary(), kFileData);
    if (!file_data || !file_data->dictionary()) continue;
    std::optional<std::string_view> url = text(get(*file_data, kUrlString));
    if (!url || !product_url(*url)) continue;
    ++out.matched;
    // The URL is compared byte for byte, so one lacking only the final slash is rewritten too.
    // This has to precede the set() calls, which replace the text `url` looks into.
    if (text(get(*tile_data, kFileLabel)) == kTileLabel && *url == location) continue;
    set(*tile_data->dictionary(), kFileLabel, kTileLabel);
    set(*file_data->dictionary(), kUrlString, location);
    ++out.changed;
  }
  return out;
}

Result<std::filesystem::path> backup(const plist::Dictionary& snapshot,
                                     const std::filesystem::path& folder) {
  platform::Expected<std::string> bytes = plist::to_binary(plist::Value{snapshot});
  if (!bytes) return std::unexpected(std::string(kCannotRead));
  // Tested before the folder is created, so a refused size leaves nothing on disk.
  if (bytes->empty() || bytes->size() > kMaxBackupBytes)
    return std::unexpected(std::string(kBackupSize));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error))
    return std::unexpected(std::string(kBackupFolderFailed));
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string(kClockBeforeEpoch));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the part below a second: 1.5 s after the epoch gives "1-500000000" in the file name.
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  std::filesystem::path file =
      folder / ("dock-preferences-" + std::to_string(seconds.count()) + "-" +
                std::to_string(nanoseconds.count()) + "-" + std::to_string(::getpid()) + ".plist");
  // O_EXCL makes an existing name an error, so an earlier backup is never truncated. The mode
  // gives access to the owner alone.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(kBackupCreateFailed));
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t wrote = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // Zero bytes written also ends the loop, which could otherwise spin without progress.
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  bool complete = done == bytes->size() && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when the writing or fsync failed.
  complete = ::close(fd) == 0 && complete;
  // What was written stays: a backup is never deleted.
  if (!complete) return std::unexpected(std::string(kBackupWriteFailed));
  return file;
}

Result<DockBrandingResult> repair(const std::filesystem::path& backup_folder) {
  std::unique_ptr<platform::DockPreferences> preferences = platform::dock_preferences();
  std::unique_ptr<platform::RunningBundle> bundle = platform::running_bundle();
  return repair(backup_folder, *preferences, *bundle);
}

Result<DockBrandingResult> repair(const std::filesystem::path& backup_folder,
                                  platform::DockPreferences& preferences,
                                  platform::RunningBundle& bundle, RepairLock& lock) {
  std::lock_guard held(lock.mutex);
  // Read and set only while the mutex is held. Errors that are returned do not break the lock,
  // exceptions do.
  if (lock.broken) return std::unexpected(std::string(kLocked));
  try {
    return repair_locked(backup_folder, preferences, bundle);
  } catch (...) {
    // The exception may have come after the write, so the state of the Dock is unknown to later
    // repairs.
    lock.broken = true;
    throw;
  }
}

}  // namespace native

Result<std::filesystem::path> backup_folder(
    const std::optional<std::filesystem::path>& application_support) {
  if (!application_support || application_support->empty())
    return std::unexpected(std::string(kNoDataFolder));
  return *application_support / std::string(kBundleIdentifier) / std::string(kBackupFolder);
}

// The parameters are taken by value, so they live in the coroutine's frame across the suspension.
boost::asio::awaitable<Result<json::value>> repair_dock_branding(
    std::optional<std::filesystem::path> application_support, RepairStep step) {
  Result<std::filesystem::path> folder = backup_folder(application_support);
  if (!folder) co_return std::unexpected(folder.error());
  std::optional<Result<DockBrandingResult>> answer;
  try {
    // The closure owns its step and folder and borrows nothing from this frame.
    auto work = [step = std::move(step), folder = *folder]() { return step(folder); };
    answer = co_await base::blocking(std::move(work));
  } catch (...) {
  }
  // No answer means that the step or its scheduling threw; the exception's own text is dropped.
  if (!answer) co_return std::unexpected(std::string(kInterrupted));
  if (!*answer) co_return std::unexpected(answer->error());
  co_return to_json(**answer);
}

}  // namespace accounts::mac_branding
