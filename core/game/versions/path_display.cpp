/*
 * Turns paths into display text and compares them by their resolved location, falling back to the
 * raw text.
 */
#include "core/game/versions/path_display.h"

#include <string_view>

#include "core/base/utf8.h"

namespace fs = std::filesystem;

namespace game::versions {

std::string display(const fs::path& path) {
  std::string text = base::utf8::lossy(path.native());
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  // Tested before the shorter prefix, which it also starts with: \\?\UNC\server\share must become
  // \\server\share, not UNC\server\share.
  if (text.starts_with(kUncPrefix)) return "\\\\" + text.substr(kUncPrefix.size());
  if (text.starts_with(kVerbatimPrefix)) return text.substr(kVerbatimPrefix.size());
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code error_a, error_b;
  fs::path canonical_a = fs::canonical(a, error_a);
  fs::path canonical_b = fs::canonical(b, error_b);
  if (!error_a && !error_b) return canonical_a == canonical_b;
  return a.native() == b.native();
}

}  // namespace game::versions
