/*
 * Finds Java executables and lists them with their major versions. collect gathers candidate paths
 * from the environment, the settings and a bounded walk of known folders; scan probes those
 * candidates in parallel and sorts the hits; cached_scan keeps the last list for a limited time.
 * The command at the end supplies one cache for the process and gathers the sources lazily.
 * Folders that are missing or cannot be resolved are passed over silently, so a machine without
 * Java gives an empty list and no error.
 */
#include "core/game/java/java_discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/base/wall_clock.h"
#include "core/game/java/java_probe.h"
#include "core/game/java/java_storage.h"
#include "core/state/app_state.h"
#include "platform/java_locations.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace game::java::java_discovery {

void to_json(json::value& out, const Java& java) {
  out = {{"path", java.path}, {"major", java.major}};
}

// Each element is added as null and filled in place. An empty list gives an empty array, not null.
json::value java_list_value(const std::vector<Java>& list) {
  json::array out;
  out.reserve(list.size());
  for (const auto& java : list) to_json(out.emplace_back(nullptr), java);
  return out;
}

void add(const fs::path& candidate, CandidateSet& candidates) {
  if (candidates.size() >= kMaxCandidates) return;
  // Most places hold no Java: one stat answers that before any resolving.
  struct stat metadata {};
  // stat follows links, so a link to a regular file passes here and is resolved below.
  if (::stat(candidate.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return;
  std::error_code error;
  fs::path resolved = fs::canonical(candidate, error);
  if (error) return;
  if (::stat(resolved.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return;
  // Compared after resolving, so a link that leads to this launcher is dropped as well. Resolving
  // also turns several links to one executable into a single set entry.
  if (resolved == "/usr/bin/java") return;
  candidates.insert(std::move(resolved));
}

namespace {
// unique_ptr does not call its deleter for a null pointer, so a failed opendir needs no special
// case.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// lstat does not follow links, so a link to a folder answers false. That matches the DT_DIR test,
// which passes over links too.
bool is_real_folder(const fs::path& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}
}  // namespace

namespace {

void walk_resolved(fs::path resolved, unsigned depth, WalkState& state, CandidateSet& candidates);

}  // namespace

// Entry point for a root folder, which may itself be a link and is therefore resolved first. The
// limits are checked before that to spare the look-up, and a folder that does not exist ends the
// walk here.
void walk(const fs::path& folder, unsigned depth, WalkState& state, CandidateSet& candidates) {
  if (depth >= kMaxDepth) return;
  if (state.visited_count > kMaxFolders - 1 || candidates.size() > kMaxCandidates - 1) return;
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return;
  walk_resolved(std::move(resolved), depth, state, candidates);
}

namespace {

// `resolved` is already canonical: a real folder entered from a canonical
// parent needs no resolving of its own.
void walk_resolved(fs::path resolved, unsigned depth, WalkState& state, CandidateSet& candidates) {
  if (depth >= kMaxDepth) return;
  if (state.visited_count > kMaxFolders - 1 || candidates.size() > kMaxCandidates - 1) return;
  // Roots can overlap or be nested, and the canonical path makes sure a folder is searched once
  // however it was reached.
  if (!state.visited.insert(resolved.native()).second) return;
  ++state.visited_count;

  // The listing is read first: when it is complete it tells which of the
  // candidate places can exist at all, sparing a failed look-up for each.
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  bool complete = false;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(resolved.c_str()));
  if (dir) {
    while (true) {
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        complete = true;
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Tested when a further entry turns up: a folder with exactly 128 entries still counts as
      // complete, while a 129th leaves `complete` false.
      if (entries.size() == kEntriesPerFolder) break;
      entries.push_back({std::string(name), entry->d_type});
    }
    // Closed before going deeper, so the recursion does not hold one open descriptor per level.
    dir.reset();
  }
  // With a cut-off or unreadable listing the answer is yes for any name, and the stat in add
  // decides instead.
  auto listed = [&](std::string_view name) {
    if (!complete) return true;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.name == name; });
  };
  const bool has_bin = listed("bin");
  if (has_bin) add(resolved / "bin/java", candidates);
  if (has_bin) add(resolved / "bin/java.exe", candidates);
  // The bundle layout of macOS. For a folder x.jdk listing just "Contents", this finds
  // Contents/Home/bin/java at once; the recursion later reaches Home and adds the same path again,
  // which the set ignores.
  if (listed("Contents")) add(resolved / "Contents/Home/bin/java", candidates);
  if (listed("java.exe")) add(resolved / "java.exe", candidates);

  for (const auto& entry : entries) {
    fs::path child = resolved / entry.name;
    bool folder = entry.type == DT_DIR;
    // Some file systems do not report entry types, so the type has to be looked up.
    if (entry.type == DT_UNKNOWN) folder = is_real_folder(child);
    // Links are not entered, which keeps the walk free of cycles and each child path canonical.
    // The call checks depth and totals itself, so the loop needs no limits of its own.
    if (folder) walk_resolved(std::move(child), depth + 1, state, candidates);
  }
}

}  // namespace

Sources sources_from_environment(const fs::path& data_dir, std::string configured_java) {
  auto env = [](const char* name) -> std::optional<std::string> {
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returns.
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  Sources sources;
  sources.java_home = env("JAVA_HOME");
  sources.jdk_home = env("JDK_HOME");
  sources.search_path = env("PATH");
  sources.configured_java = std::move(configured_java);
  sources.storage_roots = game::java::storage_roots(data_dir);
  sources.home = platform::home_dir();
  sources.fixed_folders = {"/Library/Java/JavaVirtualMachines"};
  sources.package_folders = {"/opt/homebrew/opt", "/usr/local/opt"};
  sources.system_folders = platform::system_java_folders();
  return sources;
}

namespace {

// File names can hold any bytes, so they are made valid UTF-8 before lowering. The result is for
// comparing; the path keeps the original bytes.
std::string lower_lenient(std::string_view raw) {
  return base::lower(base::utf8::lossy(raw));
}

// Picks the Java packages by name prefix, so "openjdk@21" matches, rather than walking everything
// installed. Such entries are often links, which walk resolves when given as roots but
// walk_resolved would pass over.
void add_package_folders(const fs::path& folder, std::vector<fs::path>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  std::size_t read = 0;
  while (read < kEntriesPerPackageFolder) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts the entries read, not those that match, so the limit bounds the work in a huge
    // folder.
    ++read;
    std::string lowered = lower_lenient(name);
    if (lowered.starts_with("openjdk") || lowered.starts_with("temurin") ||
        lowered.starts_with("zulu"))
      out.push_back(folder / name);
  }
}

}  // namespace

// The directly named places come before the folder walks, so a walk that fills the set cannot
// crowd them out. The set sorts by path, so this order does not show in the result.
std::vector<fs::path> collect(const Sources& sources) {
  CandidateSet candidates;
  for (const auto& home : {sources.java_home, sources.jdk_home})
    if (home) add(fs::path(*home) / "bin" / "java", candidates);
  if (sources.search_path) {
    // Splits at colons: "/a::/b" gives /a, the current folder and /b. The last piece has no colon
    // after it, so substr takes the remainder and the loop ends.
    std::string_view rest = *sources.search_path;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty entry names the current folder.
      add(fs::path(entry.empty() ? "." : std::string(entry)) / "java", candidates);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!sources.configured_java.empty()) add(sources.configured_java, candidates);

  std::vector<fs::path> folders;
  for (const auto& root : sources.storage_roots) folders.push_back(root / "runtimes");
  if (sources.home) {
    for (const char* relative : {".jdks", ".minecraft/runtime", "Library/Java/JavaVirtualMachines",
                                 "Library/Application Support/minecraft/runtime"})
      folders.push_back(*sources.home / relative);
  }
  for (const auto& folder : sources.fixed_folders) folders.push_back(folder);
  for (const auto& folder : sources.package_folders) add_package_folders(folder, folders);
  for (const auto& folder : sources.system_folders) folders.push_back(folder);

  // Shared by all roots, so the folder limit applies to the whole scan and overlapping roots are
  // recognised.
  WalkState state;
  for (const auto& folder : folders) walk(folder, 0, state, candidates);
  return {candidates.begin(), candidates.end()};
}

awaitable<Result<std::vector<Java>>> scan(Sources sources) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<fs::path> candidates;
  try {
    // The sources move into the closure, so the work on the other thread does not depend on this
    // coroutine's variables.
    auto collect_all = [sources = std::move(sources)] { return collect(sources); };
    candidates = co_await base::blocking(std::move(collect_all));
  } catch (...) {
    co_return fail(std::string(kScanLost));
  }

  // The workers share ownership of these three objects. The result vector has its full size from
  // the start and each index goes to one worker, so the slots need no lock.
  auto majors = std::make_shared<std::vector<std::uint64_t>>(candidates.size(), 0);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto shared_candidates = std::make_shared<const std::vector<fs::path>>(std::move(candidates));
  auto worker = [majors, next, shared_candidates] {
    // The atomic counter hands out indices: with 6 candidates, 0 to 5 are taken once each, then
    // the workers draw 6 to 9 and stop. A slow probe holds up just its own worker.
    for (std::size_t i = (*next)++; i < shared_candidates->size(); i = (*next)++)
      (*majors)[i] = game::java::probe_major((*shared_candidates)[i].string());
  };
  // The workers are written out by hand below, so changing the constant must fail to compile until
  // that expression changes too.
  static_assert(kParallelProbes == 4);
  co_await (base::blocking(worker) && base::blocking(worker) && base::blocking(worker) &&
            base::blocking(worker));

  std::vector<Java> found;
  for (std::size_t i = 0; i < shared_candidates->size(); ++i) {
    // Zero marks a candidate whose version could not be told.
    if ((*majors)[i] == 0) continue;
    found.push_back({base::utf8::lossy((*shared_candidates)[i].native()), (*majors)[i]});
  }
  // Equal majors are ordered by path, so the list does not depend on which probe finished first.
  std::stable_sort(found.begin(), found.end(), [](const Java& a, const Java& b) {
    if (a.major != b.major) return a.major > b.major;
    return a.path < b.path;
  });
  co_return found;
}

// The lock is held for reading and for storing but not during the scan, so callers that both find
// an old entry may both scan, and the later one's list stays.
awaitable<Result<std::vector<Java>>> cached_scan(ScanCache& cache, bool refresh,
                                                 std::function<Result<Sources>()> sources) {
  if (!refresh) {
    auto entry = cache.entry.lock();
    if (!entry) co_return fail(std::string(kCacheLockBroken));
    const auto& [stamp, list] = **entry;
    std::uint64_t now = base::seconds();
    // If the clock was set back, the age is 0 instead of wrapping to a huge number. With a stamp
    // of 1000, time 1119 still uses the list and 1120 scans again.
    std::uint64_t age = now > stamp ? now - stamp : 0;
    if (age < kCacheSeconds) co_return list;
  }
  KS_CO_TRY_ASSIGN(Sources gathered, sources());
  KS_CO_TRY_ASSIGN(std::vector<Java> list, co_await scan(std::move(gathered)));
  // Stamped when the scan ends, so a slow scan does not use up the entry's lifetime.
  auto entry = cache.entry.lock();
  if (!entry) co_return fail(std::string(kCacheLockBroken));
  **entry = {base::seconds(), list};
  co_return list;
}

awaitable<Result<std::vector<Java>>> list_java_installations(state::AppState& state,
                                                             std::optional<bool> refresh) {
  static ScanCache cache;
  // Called just when a scan is needed, so a cached answer does not touch the settings lock. It
  // refers to `state`, which must outlive the command.
  std::function<Result<Sources>()> gather = [&state]() -> Result<Sources> {
    std::string configured;
    {
      // The inner block releases the database before the environment and folders are looked up.
      auto db = state.database.lock();
      if (!db) return fail(std::string(kSettingsLockBroken));
      configured = (*db)->settings.java_path;
    }
    return sources_from_environment(state.data_dir(), std::move(configured));
  };
  co_return co_await cached_scan(cache, refresh.value_or(false), std::move(gather));
}

}  // namespace game::java::java_discovery
