#include "core/game/versions/confined_joins.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/paths.h"

namespace fs = std::filesystem;

namespace game::versions {
namespace {

// Texts made only of plain names; anything else (empty or "." components,
// separators, "..") takes the full join and its own sentences.
bool plain_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<fs::path> ConfinedJoins::join(std::string_view relative) {
  if (!plain_relative(relative)) return base::safe_relative(root_, relative);
  if (!canonical_root_) {
    std::error_code error;
    fs::path canonical = fs::canonical(root_, error);
    canonical_root_ = error ? std::string() : canonical.native();
  }
  if (canonical_root_->empty()) return base::safe_relative(root_, relative);

  // The canonical root and the plain names, one separator apart: the path the
  // full join builds component by component.
  std::string joined = *canonical_root_;
  if (joined.back() != '/') joined.push_back('/');
  const std::size_t base = joined.size();
  joined.append(relative);

  for (std::size_t end = 0; end < relative.size();) {
    end = relative.find('/', end + 1);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view prefix = relative.substr(0, end);
    if (auto known = seen_.find(prefix); known != seen_.end()) {
      if (!known->second) break;  // nothing below a missing entry can exist
      continue;
    }
    // The prefix alone, ended in place for the system call.
    const char kept = joined[base + end];
    joined[base + end] = '\0';
    struct stat own {};
    const int status = ::lstat(joined.c_str(), &own);
    const int error = errno;
    joined[base + end] = kept;
    // Only folders are remembered: a file's own name is rarely joined twice.
    const bool folder = end < relative.size();
    if (status != 0) {
      if (error != ENOENT && error != ENOTDIR) return base::safe_relative(root_, relative);
      if (folder) seen_.emplace(prefix, false);
      break;
    }
    // A link is refused; the full join says so in its own words.
    if (S_ISLNK(own.st_mode)) return base::safe_relative(root_, relative);
    if (folder) seen_.emplace(prefix, true);
  }
  return fs::path(std::move(joined));
}

}  // namespace game::versions
