/*
 * Reads a Java's major version from what it prints, and finds bin/java inside an unpacked folder.
 * The awaitable form passes the blocking probe to base::blocking; the probe runs the program and
 * gives its standard error to the version parser. A result of 0 stands for each failure on that
 * path, so callers compare majors and need no separate error.
 */
#include "core/game/java/java_probe.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>

#include "core/base/decimal.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/process/child_process.h"

namespace fs = std::filesystem;

namespace game::java {

std::uint64_t major_in_version_text(std::string_view text) {
  // The optional "1." folds the old numbering into the new: 1.8.0_402 gives 8 and 17.0.2 gives 17.
  static const RE2 pattern(R"(version "(?:1\.)?(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(text, pattern, &digits)) return 0;
  return base::parse_digits<std::uint64_t>(digits).value_or(0);
}

std::uint64_t probe_major(const std::string& program) {
  process::CapturedRun run = process::run_captured({program, "-version"}, kProbeLimit);
  if (!run.started || run.timed_out || !run.exited || run.exit_code != 0) return 0;
  return major_in_version_text(base::utf8::lossy(run.standard_error));
}

boost::asio::awaitable<std::uint64_t> major(std::string program) {
  auto probe = [program = std::move(program)] { return probe_major(program); };
  co_return co_await base::blocking(std::move(probe));
}

namespace {
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
}  // namespace

std::optional<fs::path> executable_walk(const fs::path& folder, unsigned depth) {
  if (depth >= 6) return std::nullopt;
  fs::path candidate = folder / "bin/java";
  struct stat metadata {};
  // stat accepts a bin/java that is itself a link to a file, while the lstat below keeps linked
  // folders out of the descent, so a link loop cannot trap it.
  if (::stat(candidate.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode)) return candidate;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path child = folder / name;
    if (::lstat(child.c_str(), &metadata) != 0) return std::nullopt;
    if (!S_ISDIR(metadata.st_mode)) continue;
    if (auto found = executable_walk(child, depth + 1)) return found;
  }
  return std::nullopt;
}

Result<fs::path> executable(const fs::path& folder) {
  if (auto found = executable_walk(folder, 0)) return *found;
  return fail(std::string(kNoExecutable));
}

}  // namespace game::java
