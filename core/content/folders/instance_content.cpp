/*
 * Lists an instance's mods, packs and screenshots, and copies chosen files into their folders. A
 * listing first works out what the instance supports from its version file and enabled JARs, then
 * reads the game's settings to see which packs are on, scans the folder and builds one sorted JSON
 * object. An import checks that the instance may be changed and supports the kind, then takes the
 * sources one by one through a staging file that is published under the final name. Both commands
 * hold the operation lock while the work runs through base::blocking. Failures travel as Result
 * values, and the first one ends the call.
 */
#include "core/content/folders/instance_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/content/folders/jar_archive.h"
#include "core/game/launch/video_defaults.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/version_files.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;

namespace content::folders {
namespace {

// Limits how much of a JAR's fabric.mod.json is read. A longer file counts as not being Iris and
// does not fail the scan.
constexpr std::uint64_t kMaxFabricMetadataBytes = 65'536;

struct KindRow {
  std::string_view kind, folder;
};
constexpr KindRow kKinds[] = {
    {"mods", "mods"},
    {"resources", "resourcepacks"},
    {"shaders", "shaderpacks"},
    {"screenshots", "screenshots"},
};

// Callers pass errno straight from the failed call, before another call can overwrite it.
std::string errno_text(int error) {
  return base::fs_error_text(std::error_code(error, std::generic_category()));
}

// Works on decoded code points, not bytes: U+0080 is a control character, but the byte 0x80 also
// occurs inside ordinary UTF-8 characters.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view ending) { return name.ends_with(ending); });
}

// Whether a listed name (lower-cased) belongs to the kind.
bool listed(std::string_view kind, std::string_view lowered, bool is_folder) {
  if (kind == "mods") return ends_with_any(lowered, {".jar", ".jar.disabled"});
  if (kind == "screenshots") return !is_folder && ends_with_any(lowered, {".png", ".jpg", ".jpeg"});
  // Resource and shader packs may be unpacked folders, so a folder passes whatever its name. An
  // unknown kind would also land here, but list() has already failed on it in folder().
  return is_folder || lowered.ends_with(".zip");
}

// Converts to milliseconds since 1970 and clamps instead of wrapping: times before 1970 give 0 and
// times too large give the maximum. For example, 1 s and 500,000,000 ns give 1000 + 500 = 1500.
std::uint64_t modified_millis(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Must come before the multiplication, which would otherwise wrap around to a small, wrong time.
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t millis = seconds * 1000;
  const auto part = static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
  return millis > kMax - part ? kMax : millis + part;
}

// Any failure here means "not Iris" and is not an error, so one odd JAR cannot stop capabilities()
// for the whole instance.
bool fabric_id_is_iris(const JarArchive& jar) {
  auto text = jar.read("fabric.mod.json", kMaxFabricMetadataBytes);
  // The tests run left to right: the size and the encoding are settled before the text reaches the
  // parser.
  if (!text || text->size() > kMaxFabricMetadataBytes || !base::utf8::valid(*text)) return false;
  auto document = base::parse_tolerant(*text);
  if (!document) return false;
  auto id = json::text_member(*document, "id");
  return id && *id == "iris";
}

// The enabled shader pack of the loader's settings file, if any.
Result<std::optional<std::string>> selected_shader(const fs::path& game_dir, bool iris) {
  // Reads just one settings file. When both loaders are installed, the caller passes iris as true
  // and the OptiFine file is ignored.
  KS_TRY_ASSIGN(std::string settings,
                game::launch::instance_content::text(
                    game_dir, iris ? "config/iris.properties" : "optionsshaders.txt"));
  std::string pack = game::launch::instance_content::prop(settings, "shaderPack");
  // Only the exact value "false" turns shaders off; without the key, the named pack still counts
  // as enabled.
  if (iris && game::launch::instance_content::prop(settings, "enableShaders") == "false")
    return std::nullopt;
  // These two values stand for no pack file, so no listed row may be compared with them.
  if (pack == "OFF" || pack == "(internal)") return std::nullopt;
  return std::optional<std::string>(std::move(pack));
}

// Copies everything of `source` (read from its start) into the new file `target`.
Result<std::uint64_t> copy_into(int source, const fs::path& target) {
  // O_EXCL makes the open fail if the name exists, so nothing is truncated. When a later step
  // fails, the partial file stays behind and the caller has to remove it.
  platform::FileDescriptor out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.valid()) return fail(errno_text(errno));
  // The archive check has used this same descriptor, so its offset may be anywhere; without the
  // rewind the copy could miss the start of the file.
  if (::lseek(source, 0, SEEK_SET) < 0) return fail(errno_text(errno));
  std::uint64_t copied = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) break;
    // write() may take fewer bytes than offered. If 65536 were read and 40000 written, the next
    // round offers the remaining 25536 from offset 40000.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put =
          ::write(out.get(), buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      written += put;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  // The data is flushed before the caller publishes the file, so the final name is not given to
  // content still waiting to be written.
  if (::fsync(out.get()) != 0) return fail(errno_text(errno));
  return copied;
}

// One chosen file into the kind's folder; `imported` is the count so far.
Result<void> import_one(const fs::path& game_dir, std::string_view kind, const std::string& source,
                        std::uint64_t imported) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below, just as a
  // folder does. The size taken here is compared with the copied byte count later.
  if (::lstat(source.c_str(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxContentFileBytes)
    return fail(std::string(kNotAPlainFile));
  const std::string name = fs::path(source).filename().string();
  if (name.empty() || !base::utf8::valid(name)) return fail(std::string(kBadName));
  // Only the comparison uses the lowered name. "Mod.JAR" is accepted and keeps its spelling in the
  // target folder, while "a.jar.disabled" is refused.
  const std::string lowered = base::utf8::lower(name);
  if (!lowered.ends_with(kind == "mods" ? ".jar" : ".zip"))
    return fail(std::string(kWrongFileType));

  // The archive check and the copy share this one descriptor, so the file that was checked is the
  // file that gets copied, even if the path is pointed elsewhere meanwhile. O_NOFOLLOW refuses a
  // link put there since the lstat.
  platform::FileDescriptor opened(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return fail(errno_text(errno));
  {
    // The inner scope ends the archive object before copy_into moves the descriptor's offset.
    auto archive = JarArchive::from_descriptor(opened.get());
    if (!archive) return fail(std::string(kNotAnArchive));
    if (kind == "resources" && !archive->has("pack.mcmeta")) return fail(std::string(kNoPackMeta));
  }
  KS_TRY_ASSIGN(fs::path target, item_path(game_dir, kind, name));
  struct stat existing {};
  // An early test, made before anything is written, that can tell the user how many files were
  // already imported. With lstat a dangling link also counts as existing.
  if (::lstat(target.c_str(), &existing) == 0)
    return fail(base::fill(kTargetExists, {name, std::to_string(imported)}));

  std::error_code error;
  // Comes after the checks on the source, so a refused file does not create the kind's folder.
  fs::create_directories(target.parent_path(), error);
  if (error) return fail(base::fs_error_text(error));
  // Staging beside the target keeps both names in one folder, which a rename or hard link needs to
  // stay on one file system. The leading dot hides the file from list(), and the UUID keeps
  // imports from sharing a name.
  const fs::path staging = target.parent_path() / (".import-" + base::new_uuid_v4());
  auto copied = copy_into(opened.get(), staging);
  if (!copied) {
    fs::remove(staging, error);
    return fail(copied.error());
  }
  // A source that grew or shrank after the lstat gives a different count; the staged copy is
  // dropped before it can appear under the final name.
  if (*copied != static_cast<std::uint64_t>(info.st_size)) {
    fs::remove(staging, error);
    return fail(std::string(kSourceChanged));
  }
  // The target may have appeared since the lstat above, so the refusal to replace has to be part
  // of the publishing step itself. In that case the error is kCannotSave, not kTargetExists.
  if (std::error_code published = platform::publish_no_replace(staging, target)) {
    fs::remove(staging, error);
    return fail(base::fill(kCannotSave, {base::fs_error_text(published)}));
  }
  // After a rename (no hard links here) the staging name is already gone.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

}  // namespace

// The exact, case-sensitive match doubles as the check that a kind is known; item_path() and
// list() rely on its error.
Result<std::string> folder(std::string_view kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return std::string(row.folder);
  return fail(std::string(kUnknownKind));
}

Result<fs::path> item_path(const fs::path& game_dir, std::string_view kind, std::string_view name) {
  KS_TRY_ASSIGN(std::string kind_folder, folder(kind));
  // Refusing a leading dot covers "." and ".." as well as hidden names, and refusing both
  // separators keeps the name to a single path component.
  if (name.empty() || name.starts_with('.') ||
      name.find_first_of("/\\") != std::string_view::npos || !base::utf8::valid(name))
    return fail(std::string(kBadName));
  // next() moves `at` past one whole character, so the loop has no step of its own. It relies on
  // the UTF-8 check above having passed.
  for (std::size_t at = 0; at < name.size();)
    if (is_control(base::utf8::next(name, at))) return fail(std::string(kBadName));
  return base::safe_relative(game_dir, kind_folder + "/" + std::string(name));
}

// Combines two sources: the libraries of the resolved version file, and the JARs in the mods
// folder. Either can reveal OptiFine, only the JARs can reveal Iris, and only the libraries decide
// whether mods are supported.
Result<Capabilities> capabilities(state::AppState& state, const state::Instance& instance) {
  const fs::path root = game::versions::content_root(state.data_dir(), instance);
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(root, instance.version));
  Capabilities found;
  found.version = resolved.jar_id;
  const json::value* libraries = json::member(resolved.document, "libraries");
  // The whole list is searched as lower-case text, so a loader's name counts in any field, not
  // just in "name". A missing list is searched as JSON null and matches nothing.
  const std::string library_text =
      base::lower(json::compact(libraries ? *libraries : json::value()));
  for (std::string_view loader : {"fabricmc", "minecraftforge", "neoforged", "quiltmc"})
    found.mods = found.mods || library_text.find(loader) != std::string::npos;
  // Here only the start of "name" counts: "OptiFine:OptiFine:1.20.1_HD_U_I6" lowers to a text
  // beginning with "optifine:".
  if (libraries && libraries->is_array())
    for (const json::value& library : libraries->get_array())
      if (auto name = json::text_member(library, "name");
          name && base::lower(*name).starts_with("optifine:"))
        found.optifine = true;

  const fs::path game_dir = instance.game_dir;
  KS_TRY_ASSIGN(fs::path mods, base::safe_relative(game_dir, "mods"));
  struct stat info {};
  // Without a mods folder the scan is skipped and the answer rests on the libraries alone.
  if (::stat(mods.c_str(), &info) == 0) {
    std::error_code error;
    fs::directory_iterator entries(mods, error);
    if (error) return fail(base::fs_error_text(error));
    std::size_t seen = 0;
    // The limit counts every entry, including those skipped below. A failed increment turns the
    // iterator into the end iterator and leaves the loop, which is why the error is tested again
    // afterwards.
    for (; entries != fs::directory_iterator() && seen < kMaxScannedMods;
         entries.increment(error), ++seen) {
      if (error) return fail(base::fs_error_text(error));
      const fs::file_status status = entries->symlink_status(error);
      if (error) return fail(base::fs_error_text(error));
      if (fs::is_symlink(status)) continue;
      const std::string name = base::utf8::lossy(entries->path().filename().string());
      // "x.jar.disabled" does not end in ".jar", so a disabled mod adds no capability.
      if (!base::utf8::lower(name).ends_with(".jar")) continue;
      KS_TRY_ASSIGN(fs::path jar_path, base::safe_relative(game_dir, "mods/" + name));
      auto jar = JarArchive::open(jar_path);
      // A JAR that cannot be opened is passed over, so one broken download does not block the
      // listing.
      if (!jar) continue;
      if (jar->has("optifine/Config.class") || jar->has("net/optifine/Config.class") ||
          jar->has("optifine/OptiFineClassTransformer.class"))
        found.optifine = true;
      if (fabric_id_is_iris(*jar)) found.iris = true;
    }
    if (error) return fail(base::fs_error_text(error));
  }
  found.shaders = found.optifine || found.iris;
  found.simulation = game::launch::simulation(found.version);
  return found;
}

Result<std::vector<std::string>> shader_loaders(state::AppState& state,
                                                const state::Instance& instance) {
  KS_TRY_ASSIGN(Capabilities found, capabilities(state, instance));
  std::vector<std::string> names;
  if (found.iris) names.emplace_back("iris");
  if (found.optifine) names.emplace_back("optifine");
  return names;
}

// Only shaders and mods depend on a loader. Other kinds pass, but still fail if capabilities()
// itself fails.
Result<void> check_support(state::AppState& state, const state::Instance& instance,
                           std::string_view kind) {
  KS_TRY_ASSIGN(Capabilities found, capabilities(state, instance));
  if (kind == "shaders" && !found.shaders) return fail(std::string(kNoShaderLoader));
  if (kind == "mods" && !found.mods) return fail(std::string(kNoModLoader));
  return {};
}

Result<std::vector<std::string>> packs(const fs::path& game_dir) {
  KS_TRY_ASSIGN(std::string options_text,
                game::launch::instance_content::text(game_dir, "options.txt"));
  std::vector<std::string> names;
  auto stored = game::launch::instance_content::value(options_text, "resourcePacks");
  if (!stored) return names;
  auto document = base::parse_tolerant(*stored);
  if (!document || !document->is_array()) return names;
  for (const json::value& item : document->get_array()) {
    // One entry that is not text voids the whole list: ["file/One.zip",3] gives no packs, not just
    // One.zip.
    if (!item.is_string()) return std::vector<std::string>();
    names.emplace_back(item.get_string());
  }
  return names;
}

json::value video_json(const game::launch::instance_content::Video& video) {
  json::object out;
  out["fov"] = video.fov;
  out["render_distance"] = video.render_distance;
  // The key is present even without a value, as null, so readers of the object can count on it.
  out["simulation_distance"] =
      video.simulation_distance ? json::value(*video.simulation_distance) : json::value();
  out["brightness"] = video.brightness;
  return out;
}

Result<json::value> list(state::AppState& state, std::string_view instance_id,
                         std::string_view kind) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  KS_TRY_ASSIGN(Capabilities found, capabilities(state, instance));
  KS_TRY_ASSIGN(std::string kind_folder, folder(kind));
  const fs::path game_dir = instance.game_dir;
  KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, kind_folder));
  // Both settings reads happen for every kind, before the folder is scanned, so an options.txt
  // that cannot be read fails even the screenshots listing.
  KS_TRY_ASSIGN(std::vector<std::string> enabled_packs, packs(game_dir));
  KS_TRY_ASSIGN(std::optional<std::string> shader, selected_shader(game_dir, found.iris));

  // The key is the lower-cased name used for sorting; the item keeps the original spelling.
  struct Row {
    std::string key;
    json::object item;
  };
  std::vector<Row> rows;
  // Whether the folder holds entries beyond those the listing read.
  bool more = false;
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) {
    fs::directory_iterator entries(path, error);
    if (error) return fail(base::fs_error_text(error));
    std::size_t seen = 0;
    for (; entries != fs::directory_iterator() && seen < kMaxListedEntries;
         entries.increment(error), ++seen) {
      if (error) return fail(base::fs_error_text(error));
      struct stat info {};
      if (::lstat(entries->path().c_str(), &info) != 0) return fail(errno_text(errno));
      const std::string name = base::utf8::lossy(entries->path().filename().string());
      if (S_ISLNK(info.st_mode) || name.starts_with('.')) continue;
      std::string lowered = base::utf8::lower(name);
      if (!listed(kind, lowered, S_ISDIR(info.st_mode))) continue;
      bool enabled = true;
      if (kind == "mods") {
        enabled = !lowered.ends_with(".disabled");
      } else if (kind == "shaders") {
        // Compares the original spelling, so a setting of "bsl.zip" does not enable "BSL.zip".
        enabled = shader && *shader == name;
      } else if (kind == "resources") {
        // A pack counts as enabled under its bare name or with the "file/" prefix: both "One.zip"
        // and "file/One.zip" match One.zip.
        enabled =
            std::any_of(enabled_packs.begin(), enabled_packs.end(),
                        [&](const std::string& p) { return p == name || p == "file/" + name; });
      }
      json::object item;
      item["name"] = name;
      item["size"] = static_cast<std::uint64_t>(info.st_size);
      item["enabled"] = enabled;
      item["modified"] = modified_millis(info);
      rows.push_back({std::move(lowered), std::move(item)});
    }
    // A failed increment also yields the end iterator, so without this test a broken read would
    // look like a complete listing.
    if (error) return fail(base::fs_error_text(error));
    // The mods' details are read from fewer entries than are listed.
    more = entries != fs::directory_iterator() || (kind == "mods" && seen > kMaxScannedMods);
  }
  // Sorting on the lowered key puts "Mod.JAR" after "b.jar". Names that differ only in case keep
  // the order in which the folder returned them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.key < b.key; });
  json::array items;
  for (Row& row : rows) items.emplace_back(std::move(row.item));

  KS_TRY_ASSIGN(game::launch::instance_content::Video video,
                game::launch::instance_content::options(game_dir, found.simulation));
  // The scope releases the running-games table as soon as the flag is copied.
  bool running = false;
  {
    auto table = state.running_games.lock();
    if (!table) return fail(std::string(state::kRunningUnreadable));
    running = (*table)->contains(instance.id);
  }
  json::object out;
  out["mods"] = found.mods;
  out["shaders"] = found.shaders;
  out["simulation"] = found.simulation;
  out["version"] = found.version;
  out["items"] = std::move(items);
  out["more"] = more;
  out["video"] = video_json(video);
  out["running"] = running;
  return json::value(std::move(out));
}

// All checks on the instance, kind and count come before the first copy. After that there is no
// rollback: the first failing source ends the call and the files before it stay. Two sources with
// the same file name fail at the second.
Result<std::uint64_t> import(state::AppState& state, std::string_view instance_id,
                             std::string_view kind, const std::vector<std::string>& sources) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  KS_TRY(game::launch::instance_content::writable(state, instance.id));
  KS_TRY(check_support(state, instance, kind));
  if (kind == "screenshots") return fail(std::string(kScreenshotsNotImported));
  // Exactly 100 sources pass; 101 are refused before any is opened.
  if (sources.size() > kMaxImportFiles) return fail(std::string(kTooManyFiles));
  std::uint64_t imported = 0;
  for (const std::string& source : sources) {
    KS_TRY(import_one(instance.game_dir, kind, source, imported));
    ++imported;
  }
  return imported;
}

// The texts are taken by value because the coroutine can suspend before using them; `state` is a
// reference and must outlive the call.
boost::asio::awaitable<Result<json::value>> instance_content(state::AppState& state, std::string id,
                                                             std::string kind) {
  // The guard lives in the coroutine frame, so the lock is held until the blocking work has
  // finished.
  base::AsyncMutex::Guard held = co_await state.operation_lock().lock();
  auto work = [&state, id = std::move(id), kind = std::move(kind)] {
    return list(state, id, kind);
  };
  co_return co_await base::blocking(std::move(work));
}

boost::asio::awaitable<Result<std::uint64_t>> content_import(state::AppState& state, std::string id,
                                                             std::string kind,
                                                             std::vector<std::string> paths) {
  base::AsyncMutex::Guard held = co_await state.operation_lock().lock();
  // The arguments move into the closure, so the work does not depend on the coroutine's
  // parameters.
  auto work = [&state, id = std::move(id), kind = std::move(kind), paths = std::move(paths)] {
    return import(state, id, kind, paths);
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace content::folders
