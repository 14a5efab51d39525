/*
 * Checks a theme's text and its destination, then writes the text out exactly as it came. The
 * tests start with the size, go on to parsing and shape, and end with the extension and the
 * resolved location; the first to fail returns its own sentence before anything is written. The
 * AppState overload only supplies the data directory.
 */
#include "core/assistant/automation/theme_export.h"

#include <system_error>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

// The value may be held as a signed or an unsigned integer, so both are compared; 1.0 as a double
// is refused.
bool integer_one(const json::value& value) {
  return (value.is_int64() && value.get_int64() == 1) ||
         (value.is_uint64() && value.get_uint64() == 1);
}

// Whether `target` is or lies inside the data directory once every link of
// both is followed as far as it exists.
bool inside_data_dir(const fs::path& data_dir, const fs::path& target) {
  std::error_code error;
  fs::path root = fs::weakly_canonical(data_dir, error);
  if (error) return false;
  fs::path resolved = fs::weakly_canonical(fs::absolute(target, error), error);
  if (error) return false;
  return base::lies_within(resolved, root);
}

}  // namespace

Result<void> export_theme(const fs::path& data_dir, const std::string& path,
                          const std::string& content) {
  if (content.size() > kMaxThemeBytes) return fail(std::string(kThemeTooLarge));
  auto theme = base::parse_tolerant(content);
  if (!theme) return fail(std::string(kThemeNotJson));
  const json::value* version = json::member(*theme, "schemaVersion");
  if (!theme->is_object() || !version || !integer_one(*version) ||
      !json::object_member(*theme, "colors"))
    return fail(std::string(kThemeShape));
  fs::path target(path);
  // Case counts: "a.JSON" is refused, and so is a bare ".json", which std::filesystem treats as
  // having no extension.
  if (target.extension() != ".json") return fail(std::string(kThemeExtension));
  if (inside_data_dir(data_dir, target)) return fail(std::string(kThemeIntoDataDir));
  return base::atomic_write(target, content);
}

Result<void> export_theme(state::AppState& state, std::string path, std::string content) {
  return export_theme(state.data_dir(), path, content);
}

}  // namespace assistant::automation
