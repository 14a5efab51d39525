#pragma once
// Finding the Java installations on this machine for the pages' Java picker.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace game::java::java_discovery {

inline constexpr std::string_view kCacheLockBroken = "Java 列表锁定失败";
inline constexpr std::string_view kSettingsLockBroken = "读取 Java 设置失败";
inline constexpr std::string_view kScanLost = "Java 检测中断";

inline constexpr std::size_t kMaxCandidates = 128;
inline constexpr std::size_t kMaxFolders = 8192;
inline constexpr unsigned kMaxDepth = 7;  // depths 0 to 6
inline constexpr std::size_t kEntriesPerFolder = 128;
inline constexpr std::size_t kEntriesPerPackageFolder = 512;
inline constexpr std::uint64_t kCacheSeconds = 120;
inline constexpr std::size_t kParallelProbes = 4;

struct Java {
  std::string path;  // resolved, invalid UTF-8 replaced
  std::uint64_t major = 0;
  bool operator==(const Java&) const = default;
};

// {"major": …, "path": …}.
void to_json(json::value& out, const Java& java);
json::value java_list_value(const std::vector<Java>& list);

// Resolved executables, ordered by path component by component.
using CandidateSet = std::set<std::filesystem::path>;

// Adds one executable, resolved through its links, unless the set is full or
// it is no regular file or it is the system's stub launcher.
void add(const std::filesystem::path& candidate, CandidateSet& candidates);

struct WalkState {
  std::size_t visited_count = 0;
  std::unordered_set<std::string> visited;  // canonical folder paths
};

// Searches one folder tree for Java homes, within the scan's limits.
void walk(const std::filesystem::path& folder, unsigned depth, WalkState& state,
          CandidateSet& candidates);

// Everything a scan looks at, gathered from the environment and the settings.
struct Sources {
  std::optional<std::string> java_home;
  std::optional<std::string> jdk_home;
  std::optional<std::string> search_path;
  std::string configured_java;
  std::vector<std::filesystem::path> storage_roots;
  std::optional<std::filesystem::path> home;
  std::vector<std::filesystem::path> fixed_folders;    // the usual installation folders
  std::vector<std::filesystem::path> package_folders;  // package managers' option folders
  std::vector<std::filesystem::path> system_folders;   // the platform's own Java folders
};

Sources sources_from_environment(const std::filesystem::path& data_dir,
                                 std::string configured_java);

// The candidate executables of one scan, in path order.
std::vector<std::filesystem::path> collect(const Sources& sources);

// Collects on the blocking pool and probes at most four at a time; the list
// holds every candidate with a known major, highest major first.
boost::asio::awaitable<Result<std::vector<Java>>> scan(Sources sources);

struct ScanCache {
  base::Guarded<std::pair<std::uint64_t, std::vector<Java>>> entry;
};

// The cached list when it is younger than two minutes and no refresh is
// asked for, else a new scan of the sources, which then fills the cache.
boost::asio::awaitable<Result<std::vector<Java>>> cached_scan(
    ScanCache& cache, bool refresh, std::function<Result<Sources>()> sources);

// The command: the process-wide cache over the state's data directory and
// settings; only a refresh of true forces a new scan.
boost::asio::awaitable<Result<std::vector<Java>>> list_java_installations(
    state::AppState& state, std::optional<bool> refresh);

}  // namespace game::java::java_discovery
