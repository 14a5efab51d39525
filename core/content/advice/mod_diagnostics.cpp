/*
 * Gathers one instance's facts into a single JSON object. The instance is looked up first, since
 * its game folder anchors the paths of the game's logs and crash reports; then come the log tails,
 * memory, and the mod list. A log that is absent is left out, whereas an error from a path check,
 * a read or the inventory ends the call without a partial result.
 */
#include "core/content/advice/mod_diagnostics.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/content/advice/log_tail.h"
#include "core/content/catalog/environment.h"
#include "core/content/catalog/inventory.h"
#include "core/process/hardware_probes.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace content::advice {
namespace {

// A missing file and a failed stat both answer false, as does a folder. Since stat follows links,
// this check alone doesn't detect them; the callers resolve the path with safe_relative first.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name of the newest ".txt" report, by modification time.
Result<std::optional<std::string>> newest_crash_report(const fs::path& folder) {
  struct Report {
    std::string name;
    // Empty when the file's time could not be read; the report then still takes part but ranks as
    // the oldest.
    std::optional<std::pair<std::int64_t, long>> modified;
  };
  std::vector<Report> reports;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail(base::fs_error_text(error));
  // Counts every entry looked at, including those skipped below, so a huge folder costs a bounded
  // amount of work. With more entries than the limit, the newest is chosen only among those listed
  // first.
  std::size_t seen = 0;
  for (auto it = listing; it != fs::directory_iterator() && seen < kCrashReportEntries;
       it.increment(error), ++seen) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // The suffix match is case-sensitive, so "crash-d.TXT" is passed over.
    if (!base::utf8::valid(name) || !name.ends_with(".txt")) continue;
    Report report{name, std::nullopt};
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0)
      report.modified = std::pair<std::int64_t, long>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    reports.push_back(std::move(report));
  }
  if (reports.empty()) return std::optional<std::string>();
  // Sorts oldest first, so the answer is the last element. Among reports with equal times, the one
  // listed last wins.
  std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    return *a.modified < *b.modified;
  });
  return std::optional<std::string>(reports.back().name);
}

}  // namespace

Result<json::value> diagnostics(state::AppState& state, std::string_view instance_id) {
  KS_TRY_ASSIGN(content::catalog::Environment environment,
                content::catalog::environment(state, instance_id));
  const fs::path game_dir = environment.instance.game_dir;
  json::array logs;
  // This order is also the order of the result: latest, debug, crash report, launcher log.
  for (std::string_view relative : {"logs/latest.log", "logs/debug.log"}) {
    KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, relative));
    if (!regular_file(path)) continue;
    KS_TRY_ASSIGN(json::value log, tail(path, relative));
    logs.push_back(std::move(log));
  }

  KS_TRY_ASSIGN(fs::path reports, base::safe_relative(game_dir, "crash-reports"));
  // The overload taking an error code doesn't throw, and a missing folder simply adds no report.
  if (std::error_code error; fs::is_directory(reports, error)) {
    KS_TRY_ASSIGN(std::optional<std::string> newest, newest_crash_report(reports));
    if (newest) {
      // The name was already checked as valid UTF-8, so this conversion leaves it unchanged and
      // the path still names the same file.
      const std::string relative = "crash-reports/" + base::utf8::lossy(*newest);
      KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, relative));
      KS_TRY_ASSIGN(json::value log, tail(path, relative));
      logs.push_back(std::move(log));
    }
  }

  // This log lives in the launcher's data folder under the instance id, but is labelled with a
  // fixed name.
  KS_TRY_ASSIGN(fs::path launcher_log,
                base::safe_relative(state.data_dir(), "logs/" + std::string(instance_id) + ".log"));
  if (regular_file(launcher_log)) {
    KS_TRY_ASSIGN(json::value log, tail(launcher_log, "launcher.log"));
    logs.push_back(std::move(log));
  }

  json::array loaders;
  for (const auto& loader : environment.loaders) loaders.push_back(json::string(loader));
  // Stays null when the memory probe gives no reading.
  json::value memory = nullptr;
  if (auto snapshot = process::memory()) memory = process::memory_value(*snapshot);
  KS_TRY_ASSIGN(std::vector<content::catalog::LocalMod> mods,
                content::catalog::inventory(state, instance_id));
  // Keeps the first entries in the order the inventory returns them.
  if (mods.size() > kDiagnosticsMods) mods.resize(kDiagnosticsMods);

  return json::object{{"instance", json::object{{"id", environment.instance.id},
                                                {"name", environment.instance.name},
                                                {"minecraft", environment.game_version},
                                                {"loaders", std::move(loaders)},
                                                {"memory_mb", environment.instance.memory_mb}}},
                      {"hardware_memory", std::move(memory)},
                      {"mods", content::catalog::to_json(mods)},
                      {"logs", std::move(logs)},
                      {"notice", kDiagnosticsNotice}};
}

}  // namespace content::advice
