/*
 * Lists the mods, resource packs and shader packs in an instance's folders as LocalMod records.
 * Each file gets a stamp from its size and modification time; a cached record with the same name
 * and stamp is reused, and only new or changed JARs are opened for their metadata, several at
 * once. The cache is one JSON file for each instance and kind, written by to_json and read back by
 * local_mod_from, so the two must agree on members. Listing only reads the cache; storing a list
 * takes a separate call to save_cache.
 */
#include "core/content/catalog/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/content/catalog/catalog_client.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace content::catalog {
namespace {

constexpr std::size_t kMaxVersionChars = 100;
constexpr std::size_t kMaxTomlValueChars = 120;
constexpr std::string_view kNoTime = "no-time";
// JARs read at once, the calling thread included.
constexpr std::size_t kJarReaders = 4;

std::string errno_text(int error) {
  return base::fs_error_text(std::error_code(error, std::generic_category()));
}

json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value();
}

json::array texts(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// One item that is not a text refuses the whole list, so a damaged record is never half accepted.
std::optional<std::vector<std::string>> text_list(const json::value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::value& item : value.get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

// A member that may be missing or null, else a text.
bool optional_text_member(const json::object& object, std::string_view key,
                          std::optional<std::string>& out) {
  const json::value* value = object.if_contains(key);
  // Missing and null both leave `out` as it was; a wrong type is the only failure.
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = std::string(value->get_string());
  return true;
}

std::string stamp_of(const struct stat& info) {
  return stamp(static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec,
               info.st_mtim.tv_nsec);
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(base::utf8::take(text, chars));
}

// The loader metadata files, the only entries of a JAR the inventory reads.
constexpr std::array<std::string_view, 5> kMetadataFiles = {"fabric.mod.json", "quilt.mod.json",
                                                            "mcmod.info", "META-INF/mods.toml",
                                                            "META-INF/neoforge.mods.toml"};

using Entries = std::map<std::string, std::string, std::less<>>;

// An entry that is not valid UTF-8 is treated as missing. The view points into the map, which has
// to outlive it.
std::optional<std::string_view> entry_text(const Entries& entries, std::string_view name) {
  auto found = entries.find(name);
  if (found == entries.end() || !base::utf8::valid(found->second)) return std::nullopt;
  return std::string_view(found->second);
}

// Brings three layouts down to a list of objects: the whole Fabric document, the "quilt_loader"
// member of Quilt's, and each element of the mcmod.info array. A JAR made for several loaders adds
// the ids and names of each file it carries, so duplicates are possible.
void read_json_metadata(const Entries& jar, LocalMod& mod) {
  enum class Shape { kWhole, kQuiltLoader, kList };
  const std::pair<std::string_view, Shape> files[] = {
      {"fabric.mod.json", Shape::kWhole},
      {"quilt.mod.json", Shape::kQuiltLoader},
      {"mcmod.info", Shape::kList},
  };
  for (const auto& [name, shape] : files) {
    auto text = entry_text(jar, name);
    if (!text) continue;
    auto document = base::parse_tolerant(*text);
    // A file that does not parse is passed over, and the remaining ones are still read.
    if (!document) continue;
    std::vector<const json::value*> items;
    if (shape == Shape::kWhole) {
      items.push_back(&*document);
    } else if (shape == Shape::kQuiltLoader) {
      if (const json::value* loader = json::member(*document, "quilt_loader"))
        items.push_back(loader);
    } else if (document->is_array()) {
      for (const json::value& item : document->get_array()) items.push_back(&item);
    }
    for (const json::value* item : items) {
      if (!item->is_object()) continue;
      // "modid" is the key used in mcmod.info and counts only when there is no "id".
      if (auto id = json::text_member(*item, "id")) {
        mod.ids.emplace_back(*id);
      } else if (auto modid = json::text_member(*item, "modid")) {
        mod.ids.emplace_back(*modid);
      }
      if (auto display = json::text_member(*item, "name")) {
        mod.names.emplace_back(*display);
      } else if (const json::value* metadata = json::member(*item, "metadata")) {
        // Quilt keeps the display name one level deeper, under "metadata".
        if (auto nested = json::text_member(*metadata, "name")) mod.names.emplace_back(*nested);
      }
      // Unlike ids and names this is a single value, so the last object with a version wins.
      if (auto version = json::text_member(*item, "version"))
        mod.version = cut(*version, kMaxVersionChars);
    }
  }
}

// Strips whole runs of either quote character from both ends without pairing them: "'a'" with
// double quotes around it becomes a.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// Only "modId" and "displayName" lines, wherever they stand.
void read_toml_metadata(const Entries& jar, LocalMod& mod) {
  // A line scan, not a TOML parser: table headers are ignored, and modId="sodium" adds sodium to
  // the ids. No version is taken from these files.
  for (std::string_view name : {"META-INF/mods.toml", "META-INF/neoforge.mods.toml"}) {
    auto text = entry_text(jar, name);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The last line may lack a line break; then `line` already holds all that was left, and an
      // empty rest ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = base::utf8::trim(line);
      const auto equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = base::utf8::trim(line.substr(0, equals));
      if (key != "displayName" && key != "modId") continue;
      std::string value =
          cut(trim_quotes(base::utf8::trim(line.substr(equals + 1))), kMaxTomlValueChars);
      (key == "displayName" ? mod.names : mod.ids).push_back(std::move(value));
    }
  }
}

// A listed JAR whose record still lacks what its metadata says.
struct Unread {
  // An index and not a pointer, because the list of records still grows while JARs are being
  // collected and may move in memory.
  std::size_t record = 0;
  fs::path path;
};

// Can throw, and both callers catch it. A JAR whose entries can't be read leaves the record
// unchanged.
void read_jar(const fs::path& path, LocalMod& mod) {
  if (auto jar = content::folders::read_entries(path, kMetadataFiles, kMaxMetadataEntryBytes)) {
    read_json_metadata(*jar, mod);
    read_toml_metadata(*jar, mod);
  }
}

// Reads the JARs a few at once on the blocking pool. The calling thread
// takes its share too and waits only for JARs another thread has begun, so a
// caller that is itself on the pool never waits for a thread that is busy.
void read_jars(const std::vector<Unread>& unread, std::vector<LocalMod>& records) {
  // Held by a shared pointer, since a helper queued on a busy pool may start only after read_jars
  // has returned. It then finds `next` past the end and leaves without touching the caller's data.
  struct Batch {
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;
    std::vector<std::pair<fs::path, LocalMod>> jars;
  };
  auto batch = std::make_shared<Batch>();
  batch->jars.reserve(unread.size());
  // The threads work on copies, so the caller's records are changed only by the calling thread,
  // after the wait.
  for (const Unread& jar : unread) batch->jars.emplace_back(jar.path, records[jar.record]);
  auto take_share = [](Batch& shared) {
    for (;;) {
      // Each index is handed out once, so no two threads touch the same pair and the reading
      // itself needs no lock.
      const std::size_t index = shared.next.fetch_add(1);
      if (index >= shared.jars.size()) return;
      try {
        read_jar(shared.jars[index].first, shared.jars[index].second);
      } catch (const std::exception&) {
        // The record stays as listed, without what its metadata says.
      }
      // Reached after a failed read as well; a JAR left uncounted would keep the caller waiting
      // forever. The mutex also makes the finished record visible to the waiting thread.
      std::lock_guard guard(shared.mutex);
      if (++shared.done == shared.jars.size()) shared.finished.notify_all();
    }
  };
  // Half the number of JARs at most: one JAR gets no helper, four get two, and from six on the
  // limit of three applies if the pool has that many threads.
  const std::size_t helpers = std::min<std::size_t>(
      {kJarReaders - 1, std::size_t{base::blocking_threads()}, unread.size() / 2});
  for (std::size_t i = 0; i < helpers; ++i)
    asio::post(base::blocking_pool(), [batch, take_share] { take_share(*batch); });
  take_share(*batch);
  std::unique_lock lock(batch->mutex);
  // The caller's own share ends only when every JAR has been claimed, so what remains is in
  // another thread's hands. With nothing unread, 0 equals 0 and it passes at once.
  batch->finished.wait(lock, [&] { return batch->done == batch->jars.size(); });
  for (std::size_t i = 0; i < unread.size(); ++i)
    records[unread[i].record] = std::move(batch->jars[i].second);
}

// If a file name occurs twice in the cache, the later record is kept.
std::map<std::string, LocalMod> by_file(std::vector<LocalMod> cached) {
  std::map<std::string, LocalMod> out;
  for (auto& mod : cached) out.insert_or_assign(mod.file, std::move(mod));
  return out;
}

Result<std::optional<fs::path>> existing_folder(const fs::path& game_dir, std::string_view name) {
  KS_TRY_ASSIGN(fs::path folder, base::safe_relative(game_dir, name));
  struct stat info {};
  // Any failure of stat counts as "no such folder", which the callers answer with an empty list
  // and not an error.
  if (::stat(folder.c_str(), &info) != 0) return std::optional<fs::path>();
  return std::optional<fs::path>(folder);
}

// Lists .zip files without opening them: a new or changed pack gets only its name and stamp, while
// ids, versions and updates come from the cache. The result keeps the directory's order and is not
// sorted.
Result<std::vector<LocalMod>> pack_inventory(state::AppState& state, std::string_view instance_id,
                                             std::string_view kind) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  if (kind != "resources" && kind != "shaders") return fail(std::string(kUnknownContentKind));
  KS_TRY_ASSIGN(auto folder, existing_folder(instance.game_dir, kind_folder(kind)));
  std::vector<LocalMod> out;
  if (!folder) return out;
  const std::vector<LocalMod> cached = read_cache(state.data_dir(), cache_key(instance_id, kind));
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  if (error) return fail(base::fs_error_text(error));
  std::size_t seen = 0;
  // The limit counts every entry looked at, not only the packs that are kept.
  for (; entries != fs::directory_iterator() && seen < kMaxPackEntries;
       entries.increment(error), ++seen) {
    if (error) return fail(base::fs_error_text(error));
    const std::string name = base::utf8::lossy(entries->path().filename().string());
    struct stat info {};
    // lstat does not follow links, so a symbolic link fails the regular-file test below and is
    // skipped. An entry that vanishes before this call fails the whole listing.
    if (::lstat(entries->path().c_str(), &info) != 0) return fail(errno_text(errno));
    if (!S_ISREG(info.st_mode) || !base::utf8::lower(name).ends_with(".zip") ||
        static_cast<std::uint64_t>(info.st_size) > kMaxInventoryFileBytes)
      continue;
    const std::string file_stamp = stamp_of(info);
    // The name alone is not enough: a file replaced under the same name has a new stamp, and the
    // old record's ids and version may no longer be true of it.
    auto hit = std::find_if(cached.begin(), cached.end(), [&](const LocalMod& mod) {
      return mod.file == name && mod.stamp == file_stamp;
    });
    if (hit != cached.end()) {
      out.push_back(*hit);
    } else {
      out.push_back(LocalMod{.file = name, .enabled = true, .stamp = file_stamp});
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a cut-off list would pass for a complete one.
  if (error) return fail(base::fs_error_text(error));
  return out;
}

}  // namespace

// Every member is written, with null for an absent optional, and local_mod_from accepts those
// nulls again.
json::value to_json(const LocalMod& mod) {
  json::object out;
  out["file"] = mod.file;
  out["ids"] = texts(mod.ids);
  out["names"] = texts(mod.names);
  out["enabled"] = mod.enabled;
  out["version"] = mod.version;
  out["project_id"] = optional_text(mod.project_id);
  out["version_id"] = optional_text(mod.version_id);
  out["sha1"] = mod.sha1;
  out["stamp"] = mod.stamp;
  if (mod.update) {
    json::object update;
    update["version_id"] = mod.update->version_id;
    update["project_id"] = mod.update->project_id;
    update["name"] = mod.update->name;
    out["update"] = std::move(update);
  } else {
    out["update"] = nullptr;
  }
  out["icon_url"] = optional_text(mod.icon_url);
  return out;
}

json::value to_json(const std::vector<LocalMod>& mods) {
  json::array out;
  for (const auto& mod : mods) out.push_back(to_json(mod));
  return out;
}

// Strict about what it needs: file, ids, names, enabled and version must be there with the right
// type. The others may be missing, but a wrong type in one of them refuses the record.
std::optional<LocalMod> local_mod_from(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) return std::nullopt;
  LocalMod mod;
  auto file = json::text_member(value, "file");
  const json::value* ids = object->if_contains("ids");
  const json::value* names = object->if_contains("names");
  const json::value* enabled = object->if_contains("enabled");
  auto version = json::text_member(value, "version");
  if (!file || !ids || !names || !enabled || !enabled->is_bool() || !version) return std::nullopt;
  auto id_list = text_list(*ids);
  auto name_list = text_list(*names);
  if (!id_list || !name_list) return std::nullopt;
  mod.file = std::string(*file);
  mod.ids = std::move(*id_list);
  mod.names = std::move(*name_list);
  mod.enabled = enabled->get_bool();
  mod.version = std::string(*version);
  for (auto [key, target] : {std::pair{"sha1", &mod.sha1}, std::pair{"stamp", &mod.stamp}}) {
    const json::value* text = object->if_contains(key);
    // A missing stamp stays empty and so never equals a real one, which always contains a colon;
    // the file is then treated as changed.
    if (!text) continue;
    if (!text->is_string()) return std::nullopt;
    *target = std::string(text->get_string());
  }
  if (!optional_text_member(*object, "project_id", mod.project_id) ||
      !optional_text_member(*object, "version_id", mod.version_id) ||
      !optional_text_member(*object, "icon_url", mod.icon_url))
    return std::nullopt;
  // An update is taken whole or not at all: one of its three texts missing refuses the entire
  // record.
  if (const json::value* update = object->if_contains("update"); update && !update->is_null()) {
    auto version_id = json::text_member(*update, "version_id");
    auto project_id = json::text_member(*update, "project_id");
    auto name = json::text_member(*update, "name");
    if (!version_id || !project_id || !name) return std::nullopt;
    mod.update = Update{std::string(*version_id), std::string(*project_id), std::string(*name)};
  }
  return mod;
}

// For 1234 bytes, 1700000000 s and 5 ns this gives "1234:1700000000.000000005". Stamps are
// compared as text with those in the cache, so changing the format makes every cached record
// stale.
std::string stamp(std::uintmax_t size, std::int64_t seconds, std::int64_t nanoseconds) {
  std::string out = std::to_string(size) + ":";
  // Also guards the padding below: a fraction of more than nine digits would make 9 - size wrap
  // around.
  if (nanoseconds < 0 || nanoseconds > 999'999'999) return out + std::string(kNoTime);
  std::string fraction = std::to_string(nanoseconds);
  return out + std::to_string(seconds) + "." + std::string(9 - fraction.size(), '0') + fraction;
}

LocalMod jar_metadata(const fs::path& path) {
  LocalMod mod;
  // Anything gathered before an exception is dropped, so the caller gets either what could be read
  // or an empty record.
  try {
    read_jar(path, mod);
  } catch (const std::exception&) {
    return {};
  }
  return mod;
}

// Works in three steps: list the folder and reuse cached records, read the metadata of the rest,
// then sort. A missing mods folder gives an empty list.
Result<std::vector<LocalMod>> inventory(state::AppState& state, std::string_view instance_id) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  const fs::path game_dir = instance.game_dir;
  KS_TRY_ASSIGN(auto folder, existing_folder(game_dir, "mods"));
  std::vector<LocalMod> out;
  if (!folder) return out;
  std::map<std::string, LocalMod> cached =
      by_file(read_cache(state.data_dir(), cache_key(instance_id, "mods")));
  std::vector<Unread> unread;
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  if (error) return fail(base::fs_error_text(error));
  std::size_t seen = 0;
  for (; entries != fs::directory_iterator() && seen < kMaxModEntries;
       entries.increment(error), ++seen) {
    if (error) return fail(base::fs_error_text(error));
    const std::string name = base::utf8::lossy(entries->path().filename().string());
    // The suffixes are matched by exact case, unlike those of packs. A mod is switched off by its
    // ".jar.disabled" name, which is also where `enabled` comes from.
    if (!name.ends_with(".jar") && !name.ends_with(".jar.disabled")) continue;
    KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, "mods/" + name));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(errno_text(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxInventoryFileBytes)
      continue;
    const std::string file_stamp = stamp_of(info);
    if (auto hit = cached.find(name); hit != cached.end() && hit->second.stamp == file_stamp) {
      out.push_back(hit->second);
      continue;
    }
    // out.size() is the place the next push_back fills, so this line has to stay before it.
    unread.push_back({out.size(), std::move(path)});
    out.push_back(
        LocalMod{.file = name, .enabled = !name.ends_with(".disabled"), .stamp = file_stamp});
  }
  if (error) return fail(base::fs_error_text(error));
  // Must come before the sort: the unread entries refer to records by position, and sorted records
  // would receive another JAR's metadata.
  read_jars(unread, out);
  // Directory order is not defined, so sorting by name keeps the list the same from one call to
  // the next.
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalMod& a, const LocalMod& b) { return a.file < b.file; });
  return out;
}

Result<std::vector<LocalMod>> inventory_kind(state::AppState& state, std::string_view instance_id,
                                             std::string_view kind) {
  if (kind == "mods") return inventory(state, instance_id);
  return pack_inventory(state, instance_id, kind);
}

// Mods use the bare instance id and other kinds add a suffix: "inst" and "inst-shaders". Reader
// and writer must both build the key here to meet at the same file.
std::string cache_key(std::string_view instance_id, std::string_view kind) {
  if (kind == "mods") return std::string(instance_id);
  return std::string(instance_id) + "-" + std::string(kind);
}

// Hashing gives a file name of fixed length in plain hex, whatever characters the key contains.
fs::path cache_path(const fs::path& data_dir, std::string_view key) {
  return data_dir / "cache" / "mod-catalog" / (base::sha1_hex(key) + ".json");
}

// Every problem, from a missing file to one bad record, gives an empty list. That costs a fresh
// read of the JARs, but also what only the cache held, such as project ids and updates.
std::vector<LocalMod> read_cache(const fs::path& data_dir, std::string_view key) {
  auto read = base::read_file_up_to(cache_path(data_dir, key), kMaxCacheFileBytes - 1);
  if (!read || !*read) return {};
  auto document = base::parse(**read);
  if (!document || !document->is_array()) return {};
  std::vector<LocalMod> out;
  for (const json::value& item : document->get_array()) {
    auto mod = local_mod_from(item);
    if (!mod) return {};
    out.push_back(std::move(*mod));
  }
  return out;
}

// The folder is created first, as nothing else here makes it. The write replaces the file as a
// whole, so a reader does not meet a half-written list.
Result<void> save_cache(const fs::path& data_dir, std::string_view key,
                        const std::vector<LocalMod>& mods) {
  const fs::path path = cache_path(data_dir, key);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(base::fs_error_text(error));
  return base::atomic_write(path, json::compact_ordered(to_json(mods)));
}

Result<json::value> mod_catalog_inventory(state::AppState& state, std::string id) {
  KS_TRY_ASSIGN(std::vector<LocalMod> mods, inventory(state, id));
  return to_json(mods);
}

Result<json::value> content_catalog_inventory(state::AppState& state, std::string id,
                                              std::string kind) {
  // Refuses an unsuitable kind before the instance is looked up or the disk is touched.
  KS_TRY(content_type(kind));
  KS_TRY_ASSIGN(std::vector<LocalMod> mods, inventory_kind(state, id, kind));
  return to_json(mods);
}

}  // namespace content::catalog
