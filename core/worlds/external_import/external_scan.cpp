/*
 * Walks the folders of other launchers, describes the version folders it meets as candidates, and
 * keeps them in a process-wide cache. scan_external_core chooses the roots and runs find on each;
 * find descends through subfolders and calls inspect wherever it sees a versions folder, and
 * inspect appends to the Walk that the roots share. The result is sorted, cached with the current
 * time and returned as JSON. remembered reads that cache, so a key is found only after a scan has
 * stored it and before it ages out. select_pack_candidate works on a given list instead.
 */
#include "core/worlds/external_import/external_scan.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/guarded.h"
#include "core/base/json_fields.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/version_ids.h"
#include "core/base/wall_clock.h"
#include "core/game/versions/path_display.h"
#include "core/game/versions/version_files.h"
#include "core/state/app_state.h"
#include "core/worlds/external_instances/loader.h"
#include "platform/app_support_dir.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace worlds::external_import {
namespace {

constexpr std::string_view kStateUnreadable = "读取实例列表失败";
constexpr std::string_view kSourceUnreadable = "无法读取来源文件夹，请检查权限。";
constexpr std::string_view kSourceTooWide =
    "请选择具体的启动器或游戏文件夹，不要选择磁盘根目录或整个用户目录。";
constexpr std::string_view kScanInterrupted = "扫描其他启动器中断";
constexpr std::string_view kCacheBroken = "导入扫描状态锁定失败";
constexpr std::string_view kNoEntryPoint = "版本没有可用的游戏入口，请在原启动器补全。";
constexpr std::string_view kNoCoreJar = "缺少核心 JAR：{}，请在原启动器补全。";
constexpr std::string_view kUnknownLoader = "未知加载器";
constexpr std::string_view kPackIncomplete = "整合包核心不完整：";
constexpr std::string_view kNoSinglePack =
    "ZIP 中没有找到唯一的完整实例。请解压后使用“从其他启动器导入”选择具体版本，或使用 MRPACK。";
constexpr std::string_view kRecordUnreadable = "来源记录读取失败";
constexpr std::string_view kRepeatedKey = "请勿重复选择相同实例";
constexpr std::string_view kScanExpired = "扫描结果已过期，请重新扫描。";

// A root is depth 0 and find refuses only depths above this, so folders down to five levels below
// the root are entered.
constexpr int kMaxDepth = 5;
constexpr std::size_t kMaxFolders = 2500;
constexpr std::size_t kMaxCandidates = 100;
constexpr std::size_t kMaxFolderEntries = 256;
constexpr std::size_t kMaxVersionEntries = 500;
constexpr std::size_t kCacheSoftLimit = 300;
constexpr std::uintmax_t kMaxDirectVersionBytes = 16'777'216;

// Compared exactly, case included. versions can be skipped because find deals with it before the
// general descent.
constexpr std::array<std::string_view, 14> kSkippedFolders = {
    "assets",        "libraries",   "versions",     "saves", "mods",
    "logs",          "runtime",     "runtimes",     "cache", "screenshots",
    "resourcepacks", "shaderpacks", "node_modules", ".git"};
constexpr std::array<std::string_view, 10> kIsolationMarkers = {
    "saves",           "mods", "config", "resourcepacks", "shaderpacks", "options.txt",
    "hmclversion.cfg", "PCL",  "kubejs", "defaultconfigs"};

struct Cache {
  base::Guarded<std::map<std::string, std::pair<std::uint64_t, Candidate>>> entries;
  std::mutex settings_mutex;
  // Two levels of absence: an empty outer value means no override, so home_folder asks the
  // platform, while an empty inner value is an override saying there is no home.
  std::optional<std::optional<fs::path>> home;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::optional<fs::path> home_folder() {
  {
    std::lock_guard lock(cache().settings_mutex);
    if (cache().home) return *cache().home;
  }
  return platform::home_dir();
}

// A stored time later than now counts as age zero, since the unsigned subtraction would otherwise
// wrap to a huge age. Stored at 1000, a candidate is usable at 1899 and expired at 1900.
bool usable(std::uint64_t stored, std::uint64_t now) {
  return (now > stored ? now - stored : 0) < kCandidateSeconds;
}

bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A folder itself, not a symbolic link to one.
bool real_dir(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// Whether `path`, once its links are resolved, lies in `boundary` (itself
// resolved). A path that does not resolve leads nowhere and passes.
bool stays_in(const fs::path& path, const fs::path& boundary) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  if (error) return true;
  // Compares whole path components, so with the boundary /games/mc the path /games/mc/versions is
  // inside and /games/mc2 is not.
  return std::mismatch(boundary.begin(), boundary.end(), real.begin(), real.end()).first ==
         boundary.end();
}

// One walk: its own sets and counter, shared by nothing.
struct Walk {
  // The resolved root of the current search: a link below it may lead
  // anywhere, so nothing found through one outside it is listed.
  fs::path boundary;
  std::vector<state::Instance> instances;
  std::vector<Candidate> found;
  std::set<std::string> visited;
  std::set<std::string> keys;
  std::size_t folders = 0;
};

// The NUL separators keep the field borders distinct, so root "a" with name "bc" does not hash
// like root "ab" with name "c". The key depends only on these three values, so scanning the same
// version again replaces its cache entry.
std::string candidate_key(const fs::path& root, std::string_view name, const fs::path& game_dir) {
  std::string text = game::versions::display(root);
  text.push_back('\0');
  text += name;
  text.push_back('\0');
  text += game::versions::display(game_dir);
  return base::sha256_hex(text);
}

// Fallback for a version that could not be resolved: it looks at that version's own file alone.
// Failure to size, read or parse the file gives the unknown label instead of an error. The read is
// bounded as well as the size check, because the file can grow between the two.
std::string loader_of_file(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kMaxDirectVersionBytes) return std::string(kUnknownLoader);
  Result<std::optional<std::string>> text = base::read_file_up_to(file, kMaxDirectVersionBytes);
  if (!text || !*text) return std::string(kUnknownLoader);
  Result<json::value> parsed = base::parse_tolerant(**text);
  if (!parsed) return std::string(kUnknownLoader);
  return worlds::external_instances::loader(*parsed);
}

// Lists the versions below folder as candidates, or just the one named by only when that is set.
// Entries that fail an early check are passed over silently, while a version that cannot be
// resolved or lacks its JAR is still listed, with a reason.
void inspect(Walk& walk, const fs::path& folder, std::optional<std::string> only) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return;
  fs::directory_iterator entries(root / "versions", error);
  if (error) return;
  std::size_t read = 0;
  for (auto it = entries; it != fs::directory_iterator() && read < kMaxVersionEntries;
       it.increment(error)) {
    if (error) break;
    // Counts entries of any kind, even ones skipped below, so the limit bounds the directory
    // reading itself and not the candidates.
    ++read;
    if (walk.found.size() >= kMaxCandidates) return;
    const std::string name = base::utf8::lossy(it->path().filename().string());
    if (only && name != *only) continue;
    if (!base::valid_version_id(name)) continue;
    Result<fs::path> version_json = game::versions::version_file(root, name, "json");
    // Only a path that was built and is not a regular file drops the entry here. When version_file
    // itself fails, the entry goes on, with the conventional path below for loader_of_file to try.
    if (version_json) {
      std::error_code kind_error;
      if (!fs::is_regular_file(*version_json, kind_error)) continue;
    }
    const fs::path json_path =
        version_json ? *version_json : root / "versions" / name / (name + ".json");
    Result<fs::path> version_folder = base::safe_relative(root, "versions/" + name);
    if (!version_folder) continue;
    // The version folder may be a link, so its resolved target has to lie within the root being
    // searched.
    if (!stays_in(*version_folder, walk.boundary)) continue;
    bool isolated = false;
    for (std::string_view marker : kIsolationMarkers) {
      std::error_code exists_error;
      // symlink_status does not follow links, so a marker that is a dangling link still counts.
      if (fs::exists(fs::symlink_status(*version_folder / marker, exists_error))) {
        isolated = true;
        break;
      }
    }
    // One marker is enough to treat the version folder as the game folder. With
    // versions/1.20.1/mods present, game_dir is versions/1.20.1 and reference_allowed below
    // becomes false; without a marker, game_dir is the root and reference_allowed is true.
    const fs::path game_dir = isolated ? *version_folder : root;
    const std::string key = candidate_key(root, name, game_dir);
    // Keys are kept for the whole walk, so a version met again with the same root and game folder
    // is listed once.
    if (!walk.keys.insert(key).second) continue;

    Candidate candidate;
    candidate.key = key;
    candidate.name = name;
    candidate.version = name;
    candidate.root = game::versions::display(root);
    candidate.game_dir = game::versions::display(game_dir);
    candidate.reference_allowed = candidate.game_dir == candidate.root;
    Result<game::versions::ResolvedVersion> resolved = game::versions::resolve_version(root, name);
    if (!resolved) {
      candidate.reason = resolved.error();
      candidate.loader = loader_of_file(json_path);
    } else {
      candidate.loader = worlds::external_instances::loader(resolved->document);
      const json::value* main_class = resolved->document.is_object()
                                          ? resolved->document.get_object().if_contains("mainClass")
                                          : nullptr;
      if (!main_class || !main_class->is_string()) {
        candidate.reason = std::string(kNoEntryPoint);
      } else {
        // The JAR is looked up under jar_id, which can differ from name when a version uses
        // another version's core JAR.
        Result<fs::path> jar = game::versions::version_file(root, resolved->jar_id, "jar");
        std::error_code jar_error;
        if (!jar)
          candidate.reason = jar.error();
        else if (!fs::is_regular_file(*jar, jar_error))
          candidate.reason = base::fill(kNoCoreJar, {resolved->jar_id});
      }
    }
    // A candidate is ready exactly when no step above recorded a reason.
    candidate.ready = !candidate.reason;
    for (const state::Instance& instance : walk.instances)
      if (instance.version == name && game::versions::same_path(instance.game_dir, root))
        candidate.already_added = true;
    walk.found.push_back(std::move(candidate));
  }
}

// Depth-first search that ends a branch quietly at a limit, an unresolvable path, a link out of
// the boundary or a folder seen before. The folder and candidate limits count across the roots of
// one scan, so an early root can use them up.
void find(Walk& walk, const fs::path& folder, int depth) {
  if (depth > kMaxDepth || walk.folders >= kMaxFolders || walk.found.size() >= kMaxCandidates)
    return;
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return;
  if (!stays_in(canonical, walk.boundary)) return;
  // Uses the resolved path, so links cannot cause loops or repeats. The boundary test comes first:
  // a folder refused under one root stays unmarked and can still be visited under a later one.
  if (!walk.visited.insert(canonical.string()).second) return;
  ++walk.folders;
  if (is_dir(canonical / "versions")) {
    inspect(walk, canonical, std::nullopt);
    // The general descent below skips versions, so game folders nested as in
    // versions/1.20.1/.minecraft are sought here. real_dir refuses links at both levels.
    fs::directory_iterator versions(canonical / "versions", error);
    std::size_t read = 0;
    for (auto it = versions; !error && it != fs::directory_iterator() && read < kMaxVersionEntries;
         it.increment(error)) {
      ++read;
      const fs::path nested = it->path() / ".minecraft";
      if (real_dir(it->path()) && real_dir(nested) && is_dir(nested / "versions"))
        find(walk, nested, depth + 1);
    }
    error.clear();
  }
  // Handles a folder that is itself a version: for /games/mc/versions/1.20.1 it inspects /games/mc
  // for 1.20.1 alone. The name must be valid UTF-8 because inspect compares it with a converted
  // name.
  const fs::path parent = canonical.parent_path();
  const std::string name = canonical.filename().string();
  if (parent.filename() == "versions" && base::utf8::valid(name) && parent.has_parent_path() &&
      parent != parent.parent_path())
    inspect(walk, parent.parent_path(), name);
  fs::directory_iterator entries(canonical, error);
  std::size_t read = 0;
  for (auto it = entries; !error && it != fs::directory_iterator() && read < kMaxFolderEntries;
       it.increment(error)) {
    ++read;
    const std::string child = it->path().filename().string();
    if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), child) != kSkippedFolders.end())
      continue;
    std::error_code kind_error;
    // The entry's own type is tested, so a link to a folder is not descended into.
    if (it->symlink_status(kind_error).type() == fs::file_type::directory)
      find(walk, it->path(), depth + 1);
  }
}

std::vector<fs::path> default_roots() {
  std::vector<fs::path> roots;
  if (std::optional<fs::path> home = home_folder()) {
    for (const char* child :
         {".minecraft", "Library/Application Support/minecraft", "Library/Application Support/HMCL",
          "Library/Application Support/PCL", "HMCL", "PCL", "Games/Minecraft"})
      roots.push_back(*home / child);
  }
  if (std::optional<fs::path> support = platform::application_support_dir())
    for (const char* child : {".minecraft", "HMCL", "PCL"}) roots.push_back(*support / child);
  return roots;
}

}  // namespace

json::value to_json(const Candidate& candidate) {
  json::object out;
  out["key"] = candidate.key;
  out["name"] = candidate.name;
  out["version"] = candidate.version;
  out["loader"] = candidate.loader;
  out["root"] = candidate.root;
  out["game_dir"] = candidate.game_dir;
  out["reference_allowed"] = candidate.reference_allowed;
  out["ready"] = candidate.ready;
  out["already_added"] = candidate.already_added;
  out["reason"] = candidate.reason ? json::value(*candidate.reason) : json::value(nullptr);
  return out;
}

// Reads back the shape to_json writes, all or nothing: one item with a missing or wrongly typed
// member rejects the whole array. An empty array gives an empty list, not nullopt.
std::optional<std::vector<Candidate>> candidates_from(const json::value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Candidate> out;
  for (const json::value& item : value.get_array()) {
    const json::object* object = item.if_object();
    if (!object) return std::nullopt;
    Candidate candidate;
    auto text = [&](std::string_view key, std::string& slot) {
      const json::value* member = object->if_contains(key);
      if (!member || !member->is_string()) return false;
      slot = std::string(member->get_string());
      return true;
    };
    auto flag = [&](std::string_view key, bool& slot) {
      const json::value* member = object->if_contains(key);
      if (!member || !member->is_bool()) return false;
      slot = member->get_bool();
      return true;
    };
    if (!text("key", candidate.key) || !text("name", candidate.name) ||
        !text("version", candidate.version) || !text("loader", candidate.loader) ||
        !text("root", candidate.root) || !text("game_dir", candidate.game_dir) ||
        !flag("reference_allowed", candidate.reference_allowed) ||
        !flag("ready", candidate.ready) || !flag("already_added", candidate.already_added))
      return std::nullopt;
    // reason alone may be absent; null, which to_json writes for a candidate without one, means
    // the same.
    if (const json::value* reason = object->if_contains("reason"); reason && !reason->is_null()) {
      if (!reason->is_string()) return std::nullopt;
      candidate.reason = std::string(reason->get_string());
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

Result<json::value> scan_external_core(state::AppState& state, std::optional<std::string> source) {
  Walk walk;
  {
    // The instances are copied so that the database lock is released before the slow disk walk
    // starts.
    auto database = state.database.lock();
    if (!database) return fail(std::string(kStateUnreadable));
    walk.instances = (*database)->instances;
  }
  std::vector<fs::path> roots;
  if (source) {
    std::error_code error;
    const fs::path chosen = fs::canonical(fs::path(*source), error);
    if (error) return fail(std::string(kSourceUnreadable));
    std::optional<fs::path> home = home_folder();
    // A filesystem root is its own parent_path, which is how / is recognised.
    if (chosen == chosen.parent_path() || (home && chosen == *home))
      return fail(std::string(kSourceTooWide));
    roots.push_back(chosen);
  } else {
    roots = default_roots();
  }
  for (const fs::path& root : roots) {
    std::error_code error;
    // boundary has to be set before find, which tests folders against it. A root that does not
    // resolve is skipped, so an absent default folder does not fail the scan.
    walk.boundary = fs::canonical(root, error);
    if (!error) find(walk, root, 0);
  }
  // Versions compare as text, so 1.10 comes before 1.9; candidates with equal root and version
  // keep the order they were found in.
  std::stable_sort(walk.found.begin(), walk.found.end(), [](const auto& a, const auto& b) {
    return a.root != b.root ? a.root < b.root : a.version < b.version;
  });

  json::array items;
  {
    auto entries = cache().entries.lock();
    if (!entries) return fail(std::string(kCacheBroken));
    const std::uint64_t now = base::seconds();
    // Expired entries go first so that they do not count towards the soft limit.
    std::erase_if(**entries, [now](const auto& item) { return !usable(item.second.first, now); });
    // Over the limit, the whole earlier memory is dropped, not just its oldest part: 220 kept and
    // 90 found make 310, so the 220 are forgotten and their keys are refused unless found again.
    // 210 and 90 make exactly 300, and nothing is cleared.
    if (!(*entries)->empty() && (*entries)->size() + walk.found.size() > kCacheSoftLimit)
      (*entries)->clear();
    for (const Candidate& candidate : walk.found) {
      (**entries)[candidate.key] = {now, candidate};
      items.push_back(to_json(candidate));
    }
  }
  return json::value(json::object{{"items", std::move(items)}, {"notice", kScanNotice}});
}

// The walk blocks on disk, so it is handed to base::blocking. state is captured by reference and
// must outlive the awaited work, while source is moved into the task. An exception thrown during
// the scan becomes an ordinary failure.
boost::asio::awaitable<Result<json::value>> scan_external_instances(
    state::AppState& state, std::optional<std::string> source) {
  auto work = [&state, source = std::move(source)]() -> Result<json::value> {
    try {
      return scan_external_core(state, source);
    } catch (...) {
      return fail(std::string(kScanInterrupted));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

// Keeps the ready candidates, drops those that another one builds on, and succeeds when exactly
// one is left. The versions are resolved again from disk here; a candidate that no longer resolves
// names no base but stays in the running.
Result<Candidate> select_pack_candidate(std::vector<Candidate> candidates) {
  std::vector<std::string> reasons;
  std::vector<Candidate> ready;
  for (Candidate& candidate : candidates) {
    if (candidate.reason) reasons.push_back(*candidate.reason);
    if (candidate.ready) ready.push_back(std::move(candidate));
  }
  // Root and version pairs that a ready candidate builds on, by inheritsFrom or by another
  // version's JAR. If a pack holds 1.20.1 and a loader version inheriting from it, both are ready,
  // 1.20.1 lands here, and only the loader version remains. Pairing with root leaves equal version
  // names in other folders unaffected.
  std::set<std::pair<std::string, std::string>> bases;
  for (const Candidate& candidate : ready) {
    Result<game::versions::ResolvedVersion> resolved =
        game::versions::resolve_version(fs::path(candidate.root), candidate.version);
    if (!resolved) continue;
    if (const json::object* document = resolved->document.if_object())
      if (const json::value* parent = document->if_contains("inheritsFrom");
          parent && parent->is_string())
        bases.insert({candidate.root, std::string(parent->get_string())});
    if (resolved->jar_id != candidate.version) bases.insert({candidate.root, resolved->jar_id});
  }
  std::erase_if(ready, [&](const Candidate& candidate) {
    return bases.contains({candidate.root, candidate.version});
  });
  if (ready.size() == 1) return std::move(ready.front());
  // Reasons are reported only when nothing usable is left; two or more remaining candidates, or an
  // empty input, give the general message.
  if (ready.empty() && !reasons.empty()) {
    std::string joined(kPackIncomplete);
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i > 0) joined += "；";
      joined += reasons[i];
    }
    return fail(joined);
  }
  return fail(std::string(kNoSinglePack));
}

// All or nothing: the first repeated, unknown or expired key fails the whole call. The results are
// copies and the cache keeps its entries, so the same keys can be asked for again.
Result<std::vector<Candidate>> remembered(const std::vector<std::string>& keys) {
  auto entries = cache().entries.lock();
  if (!entries) return fail(std::string(kRecordUnreadable));
  const std::uint64_t now = base::seconds();
  std::set<std::string> seen;
  std::vector<Candidate> out;
  for (const std::string& key : keys) {
    if (!seen.insert(key).second) return fail(std::string(kRepeatedKey));
    auto found = (*entries)->find(key);
    // Age is checked here too, because expired entries stay in the map until the next scan removes
    // them.
    if (found == (*entries)->end() || !usable(found->second.first, now))
      return fail(std::string(kScanExpired));
    out.push_back(found->second.second);
  }
  return out;
}

#ifdef KESTROVE_TESTING
// An empty argument means there is no home; it does not bring back the platform's answer.
void set_scan_home(std::optional<fs::path> home) {
  std::lock_guard lock(cache().settings_mutex);
  cache().home = std::move(home);
}
#endif

}  // namespace worlds::external_import
