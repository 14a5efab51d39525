/*
 * Builds a table that maps each written form of some directories to the form shown to the user,
 * then rewrites launch arguments with it. Creating the table resolves the folders on disk, so they
 * must exist by then; rewriting afterwards works on text alone and only reads the table.
 */
#include "core/game/install/launch_paths.h"

#include <algorithm>
#include <optional>

#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/game/versions/path_display.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

// Only the character after a match is tested, so a path directly behind "=" is still found. The
// slash lets a folder match as the front part of a longer path.
bool delimiter(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == '/' || c == ':' || c == ';' || c == '\\';
}

// The first occurrence at or after `from` that ends the text or is followed by a delimiter.
std::optional<std::size_t> acceptable_match(std::string_view text, std::string_view pattern,
                                            std::size_t from) {
  std::size_t at = text.find(pattern, from);
  while (at != std::string_view::npos) {
    std::size_t end = at + pattern.size();
    if (end == text.size() || delimiter(text[end])) return at;
    at = text.find(pattern, end);  // occurrences never overlap
  }
  return std::nullopt;
}

}  // namespace

Result<LaunchPaths> LaunchPaths::create(const std::vector<fs::path>& paths) {
  LaunchPaths result;
  for (const fs::path& path : paths) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return fail(std::string(kPathUnreadable) + base::fs_error_text(error));
    std::string shown = game::versions::display(canonical);
    // An empty pattern matches everywhere without advancing the search, so it must never enter the
    // table.
    for (std::string form :
         {base::utf8::lossy(path.string()), base::utf8::lossy(canonical.string()), shown})
      if (!form.empty()) result.pairs_.emplace_back(std::move(form), shown);
  }
  std::stable_sort(result.pairs_.begin(), result.pairs_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // For an already canonical path the forms can coincide; the stable sort leaves those equal pairs
  // adjacent, which unique needs.
  result.pairs_.erase(std::unique(result.pairs_.begin(), result.pairs_.end()), result.pairs_.end());
  return result;
}

std::string LaunchPaths::argument(std::string_view text) const {
  std::string out;
  std::size_t position = 0;
  while (true) {
    std::optional<std::size_t> best_at;
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& pair : pairs_) {
      auto at = acceptable_match(text, pair.first, position);
      // Earliest start wins; at equal start the longer pattern, then the earlier pair.
      if (at && (!best_at || *at < *best_at ||
                 (*at == *best_at && pair.first.size() > best->first.size()))) {
        best_at = at;
        best = &pair;
      }
    }
    if (!best) {
      out.append(text.substr(position));
      return out;
    }
    out.append(text.substr(position, *best_at - position));
    out.append(best->second);
    // Continues in the source text behind the match, so replaced text is not searched.
    position = *best_at + best->first.size();
  }
}

}  // namespace game::install
