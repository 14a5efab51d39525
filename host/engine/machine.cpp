/*
 * Answers the host's questions about the computer: which Java runtimes it has, its memory, and
 * which protected folders can be read; it also opens folders and writes offline launch scripts.
 * The Java scan gathers candidate paths from variables, settings and known folders, then runs each
 * one to learn its version, and keeps the sorted list for later calls. Fixed limits on depth,
 * entries, time and threads bound the scan, and the caller's deadline can end it with an error.
 * Java and memory results are cached under a mutex.
 */
#include "host/engine/machine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "core/base/ascii.h"
#include "core/base/decimal.h"
#include "core/base/paths.h"
#include "core/game/install/offline_script_text.h"
#include "core/process/child_process.h"
#include "core/process/hardware_probes.h"
#include "host/engine/files.h"
#include "host/engine/store.h"
#include "host/link/sentences.h"
#include "platform/app_support_dir.h"
#include "platform/java_locations.h"
#include "platform/open_path.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kJavaCacheAge = std::chrono::seconds(120);
constexpr auto kJavaProbeLimit = std::chrono::seconds(3);
constexpr std::size_t kProbeOutput = 8192;
constexpr std::size_t kMaxCandidates = 128;
constexpr std::size_t kMaxVisited = 8192;
constexpr int kMaxDepth = 6;
constexpr std::size_t kListedPerFolder = 128;
constexpr std::size_t kPackageEntries = 512;
constexpr unsigned kProbeThreads = 8;
constexpr auto kMemoryCacheAge = std::chrono::seconds(5);

// Collects resolved Java executables under the scan's bounds.
class Candidates {
 public:
  explicit Candidates(host::link::Deadline deadline) : deadline_(deadline) {}

  // Links are resolved first, so several routes to one executable give one entry in the set.
  // /usr/bin/java is refused both as given and after resolution, because a link elsewhere may lead
  // to it. A missing path or one that is not a regular file is passed over silently.
  void add(const fs::path& path) {
    if (paths_.size() >= kMaxCandidates) return;
    if (path == "/usr/bin/java") return;
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error || resolved == "/usr/bin/java") return;
    if (!fs::is_regular_file(resolved, error)) return;
    paths_.insert(resolved.string());
  }

  // Depth starts at 0 and 6 is still searched, so a root and six levels below it are covered.
  // Reaching a limit ends the walk quietly with what was found so far; the caller checks the
  // deadline itself.
  void walk(const fs::path& folder, int depth) {
    if (Clock::now() >= deadline_ || depth > kMaxDepth || visited_.size() >= kMaxVisited ||
        paths_.size() >= kMaxCandidates)
      return;
    std::error_code error;
    fs::path resolved = fs::canonical(folder, error);
    // Recording the resolved path keeps overlapping roots from being searched twice and stops
    // loops.
    if (error || !visited_.insert(resolved.string()).second) return;
    add(resolved / "bin" / "java");
    add(resolved / "Contents/Home/bin" / "java");
    add(resolved / "java");
    std::vector<fs::path> folders;
    fs::directory_iterator it(resolved, error);
    // The limit counts all entries, files included, so folders listed after the first 128 entries
    // are not entered.
    for (std::size_t listed = 0;
         !error && it != fs::directory_iterator() && listed < kListedPerFolder;
         it.increment(error), ++listed) {
      std::error_code kind_error;
      // Linked folders inside a tree are not followed, although a link passed in as the starting
      // folder is resolved above.
      if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
        folders.push_back(it->path());
    }
    for (const fs::path& inner : folders) walk(inner, depth + 1);
  }

  const std::set<std::string>& paths() const { return paths_; }

 private:
  host::link::Deadline deadline_;
  std::set<std::string> paths_;
  std::set<std::string> visited_;
};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Chooses package folders by name prefix in any letter case, such as "openjdk@21", and walks each
// as a root of its own. Links are welcome here, since walk resolves its starting folder.
void add_package_folders(Candidates& candidates, const fs::path& parent) {
  std::error_code error;
  fs::directory_iterator it(parent, error);
  std::vector<fs::path> roots;
  for (std::size_t seen = 0; !error && it != fs::directory_iterator() && seen < kPackageEntries;
       it.increment(error), ++seen) {
    const std::string name = base::lower(it->path().filename().string());
    if (name.starts_with("openjdk") || name.starts_with("temurin") || name.starts_with("zulu"))
      roots.push_back(it->path());
  }
  for (const fs::path& root : roots) candidates.walk(root, 0);
}

std::optional<Java> probe(const std::string& path) {
  process::RunOptions options;
  options.capture_cap = kProbeOutput;
  // Java prints its -version text on standard error, so both streams are captured together.
  options.combined_output = true;
  auto run = process::run_captured({path, "-version"}, kJavaProbeLimit, options);
  if (!run.started || run.timed_out || !run.exited || run.exit_code != 0) return std::nullopt;
  const std::uint64_t major = java_major_of(run.standard_output);
  if (major == 0) return std::nullopt;
  return Java{path, major};
}

// Runs the probes in parallel and returns the successful ones in path order, since each result
// goes into the slot of its path.
std::vector<Java> probe_all(const std::set<std::string>& paths) {
  std::vector<std::string> queue(paths.begin(), paths.end());
  std::vector<std::optional<Java>> found(queue.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to exactly one worker, so the slots of `found` need no lock.
    for (std::size_t i; (i = next.fetch_add(1)) < queue.size();) found[i] = probe(queue[i]);
  };
  std::vector<std::jthread> workers;
  // Three paths start three threads, twenty start eight, and an empty set starts none.
  const unsigned count = std::min<unsigned>(kProbeThreads, static_cast<unsigned>(queue.size()));
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(worker);
  // Joins the workers; `found` must not be read before this.
  workers.clear();
  std::vector<Java> list;
  for (auto& entry : found)
    if (entry) list.push_back(std::move(*entry));
  return list;
}

enum class Access { kNeither, kAccessible, kRestricted };

bool refused(int error) {
  return error == EACCES || error == EPERM;
}

// Tells a folder that can be listed from one the system refuses. Because lstat does not follow
// links, a link in the folder's place counts as neither, as does a missing folder.
Access probe_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return refused(errno) ? Access::kRestricted : Access::kNeither;
  if (!S_ISDIR(info.st_mode)) return Access::kNeither;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return refused(errno) ? Access::kRestricted : Access::kNeither;
  // readdir returns null both at the end of a folder and on failure. Only an errno cleared
  // beforehand tells them apart, and it is saved before closedir can change it.
  errno = 0;
  const dirent* entry = ::readdir(listing);
  const int error = errno;
  ::closedir(listing);
  if (entry || error == 0) return Access::kAccessible;
  return refused(error) ? Access::kRestricted : Access::kNeither;
}

// The id becomes a file name in OfflineScript, so slashes, dots and spaces are refused; 1 to 100
// ASCII letters, digits, "_" or "-" pass.
bool script_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

// Finds the first usable version after "java" or "openjdk" and returns its major number, or 0 if
// there is none. `openjdk version "17.0.2"` gives 17.
std::uint64_t java_major_of(std::string_view output) {
  constexpr std::string_view kVersion = " version \"";
  for (std::size_t at = output.find(kVersion); at != std::string_view::npos;
       at = output.find(kVersion, at + 1)) {
    const std::string_view before = output.substr(0, at);
    if (!before.ends_with("java") && !before.ends_with("openjdk")) continue;
    std::string_view rest = output.substr(at + kVersion.size());
    auto digits = [](std::string_view text) {
      std::size_t n = 0;
      while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
      return n;
    };
    // Old versions carry the major number second: "1.8.0_392" becomes "8.0_392" and gives 8.
    if (rest.starts_with("1.") && digits(rest.substr(2)) > 0) rest.remove_prefix(2);
    const std::size_t n = digits(rest);
    if (n == 0) continue;
    // Any 19-digit number fits in 64 bits, while a 20-digit one may not.
    if (n > 19) return 0;
    return base::parse_digits<std::uint64_t>(rest.substr(0, n)).value_or(0);
  }
  return 0;
}

Result<std::vector<Java>> JavaCache::JavaInstallations(host::link::Deadline deadline, bool refresh,
                                                       Store& store) {
  // Held through the whole scan, so a second caller waits and can then use the fresh list instead
  // of scanning as well.
  std::lock_guard lock(mu_);
  if (!refresh && scanned_ && Clock::now() - at_ < kJavaCacheAge) return values_;
  KS_TRY_ASSIGN(json::object document, store.read());

  Candidates candidates(deadline);
  for (const char* name : {"JAVA_HOME", "JDK_HOME"})
    if (auto home = variable(name)) candidates.add(fs::path(*home) / "bin" / "java");
  if (auto path = variable("PATH")) {
    std::string_view rest = *path;
    while (true) {
      // With no colon left, substr takes the rest as the last entry. "/a::b:/c" tries /a/java and
      // /c/java and skips the empty and the relative entry.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // A relative entry would find a "java" in whatever folder the host runs in.
      if (!entry.empty() && entry.front() == '/') candidates.add(fs::path(entry) / "java");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto configured = json::text_member(document["settings"], "java_path");
      configured && !configured->empty())
    candidates.add(fs::path(std::string(*configured)));

  candidates.walk(store.root() / "runtimes", 0);
  if (auto config = platform::application_support_dir())
    candidates.walk(*config / "app.vantlock.launcher/runtimes", 0);
  if (auto home = platform::home_dir()) {
    for (const char* inner : {".jdks", ".minecraft/runtime", "Library/Java/JavaVirtualMachines",
                              "Library/Application Support/minecraft/runtime"})
      candidates.walk(*home / inner, 0);
  }
  candidates.walk("/Library/Java/JavaVirtualMachines", 0);
  add_package_folders(candidates, "/opt/homebrew/opt");
  add_package_folders(candidates, "/usr/local/opt");
  for (const fs::path& folder : platform::system_java_folders()) candidates.walk(folder, 0);

  if (Clock::now() >= deadline) return fail(std::string(host::link::kDeadlineExceeded));
  std::vector<Java> list = probe_all(candidates.paths());
  // Checked again because probing takes time too. Failing before the assignments below leaves an
  // earlier cached list as it was.
  if (Clock::now() >= deadline) return fail(std::string(host::link::kDeadlineExceeded));
  // Newest major version first; equal ones are ordered by path without regard to letter case.
  std::sort(list.begin(), list.end(), [](const Java& a, const Java& b) {
    if (a.major != b.major) return a.major > b.major;
    return base::lower(a.path) < base::lower(b.path);
  });
  values_ = list;
  at_ = Clock::now();
  scanned_ = true;
  return list;
}

json::value Memory() {
  static std::mutex mu;
  static bool known = false;
  static Clock::time_point at;
  static json::value last;
  std::lock_guard lock(mu);
  if (known && Clock::now() - at < kMemoryCacheAge) return last;
  auto memory = process::memory();
  // A failed reading is cached as null, so it too is not retried for five seconds.
  last = memory ? process::memory_value(*memory) : json::value(nullptr);
  at = Clock::now();
  known = true;
  return last;
}

json::value CheckPermissions() {
  json::object report{{"platform", platform::this_platform().platform_name},
                      {"full_disk_access", "not_applicable"},
                      {"elevated", ::geteuid() == 0},
                      {"note", kPermissionNote}};
  auto home = platform::home_dir();
  if (!home) {
    report["full_disk_access"] = "unknown";
    return report;
  }
  std::uint64_t accessible = 0, restricted = 0;
  for (const char* inner : {".Trash", "Library/Mail", "Library/Messages", "Library/Safari"}) {
    switch (probe_folder(*home / inner)) {
      case Access::kAccessible:
        ++accessible;
        break;
      case Access::kRestricted:
        ++restricted;
        break;
      case Access::kNeither:
        break;
    }
  }
  // One readable folder is enough for "granted", even if others were refused. "required" needs at
  // least one refusal and no success; if every folder was neither, the answer is "unknown".
  report["full_disk_access"] = accessible ? "granted" : restricted ? "required" : "unknown";
  report["accessible_locations"] = accessible;
  report["restricted_locations"] = restricted;
  return report;
}

Result<void> OpenFolder(const fs::path& path) {
  std::error_code error;
  // Absolute, so the opener can never take the path for an option.
  fs::path absolute = fs::absolute(path, error);
  if (error || path.empty() || !fs::is_directory(absolute, error))
    return fail(std::string(kFolderMissing));
  if (int started = platform::open_path(absolute.lexically_normal()); started != 0)
    return fail(base::os_error_text(started));
  return {};
}

const game::install::OfflineScriptRules& offline_script_rules() {
  static constexpr game::install::OfflineScriptRules rules{
      .note = "# Kestrove Quon 离线启动；不含密钥或登录令牌。",
      .data_dir_variable = "KESTROVE_PREVIEW_DATA_DIR",
  };
  return rules;
}

// Writes a launch script for an existing instance and returns its path, replacing any earlier
// script of that id. An empty `host_exe` means the running program.
Result<std::string> OfflineScript(Store& store, std::string_view host_exe, std::string_view id) {
  if (!script_id(id)) return fail(std::string(kScriptIdInvalid));
  // Only the lookup's success matters here; an unknown id ends the call before anything is
  // written.
  KS_TRY(store.instance(id));
  std::string executable(host_exe);
  if (executable.empty()) {
    auto own = platform::own_executable();
    if (!own) return fail(base::os_error_text(ENOENT));
    executable = *own;
  }
  const std::string text = game::install::offline_script_text(executable, id, store.root().string(),
                                                              offline_script_rules());
  const fs::path path =
      store.root() / "launch-scripts" /
      (std::string(id) + std::string(platform::this_platform().launch_script_suffix));
  if (auto written = atomic_write(path, text); !written)
    return fail(path.string() + "：" + written.error());
  // atomic_write leaves the file at mode 0600, so the owner's execute bit has to be added
  // afterwards. If that fails, the script remains on disk and the call reports the error.
  if (::chmod(path.c_str(), 0700) != 0) return fail(base::last_os_error());
  return path.string();
}

}  // namespace engine
