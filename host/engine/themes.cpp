/*
 * Serves the host's themes and page backgrounds by giving the shared theme code a host-specific
 * rule table and callbacks. Validation, library reading, replacement and picture handling all run
 * under that one table. CurrentTheme takes a different path: it parses the library itself, decodes
 * the entries into Theme records and checks just the selected one. Reading and importing pictures
 * both reach their folder through background_directory, which creates it and confirms that it lies
 * inside the root. Imports are serialised by a process-wide mutex; saving the library takes no
 * lock here and relies on its caller.
 */
#include "host/engine/themes.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/accounts/themes/bounded_file.h"
#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "host/engine/files.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A turbojpeg handle is a plain void pointer, which unique_ptr cannot delete by itself.
struct TurboJpegFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// Makes every missing folder of `path` with mode 0700.
Result<void> make_private_folders(const fs::path& path) {
  // Grows by one component per round: for /a/b it tries /, then /a, then /a/b, since mkdir makes
  // one level at a time.
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    // An existing folder is accepted and keeps the mode it has.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::last_os_error());
  }
  return {};
}

// Has three outcomes: a missing or null member gives an empty text, a text gives its copy, and
// another type gives nullopt and clears `typed`. The flag is never set back to true, so one flag
// can collect the result of several calls.
std::optional<std::string> text_field(const json::object& object, std::string_view key,
                                      bool& typed) {
  const json::value* found = object.if_contains(key);
  if (!found || found->is_null()) return std::string();
  if (!found->is_string()) {
    typed = false;
    return std::nullopt;
  }
  return std::string(found->get_string());
}

// A theme read into the typed record; false when a member has another type.
bool decode_theme(const json::value& value, Theme& theme) {
  // A null entry counts as a theme with all members at their defaults.
  if (value.is_null()) return true;
  const json::object* object = value.if_object();
  if (!object) return false;
  // Wrong types for id and name are noted here and reported at the end, while the other members
  // return at once. After false the record may be half filled, so callers discard it.
  bool typed = true;
  theme.id = text_field(*object, "id", typed).value_or("");
  theme.name = text_field(*object, "name", typed).value_or("");
  if (const json::value* radius = object->if_contains("radius"); radius && !radius->is_null()) {
    auto number = json::as_number(*radius);
    if (!number) return false;
    theme.radius = *number;
  }
  if (const json::value* colours = object->if_contains("colors"); colours && !colours->is_null()) {
    if (!colours->is_object()) return false;
    for (const auto& colour : colours->get_object()) {
      if (!colour.value().is_string()) return false;
      theme.colors[std::string(colour.key())] = std::string(colour.value().get_string());
    }
  }
  if (const json::value* pages = object->if_contains("backgrounds"); pages && !pages->is_null()) {
    if (!pages->is_object()) return false;
    theme.backgrounds = pages->get_object();
  }
  return typed;
}

// Accepts "#" and exactly six hex digits: "#1a2B3c" passes, "#fff" fails on its length. The length
// test comes first, so the first character can be read even for an empty text.
bool colour_pattern(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' &&
         colour.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
}

// A local static is created on first use, and the language makes that step thread-safe.
std::mutex& import_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Built once and returned by reference, so it stays valid for the whole run and may be passed on
// freely. Cases that share a constant give the user the same sentence.
const accounts::themes::ThemeRules& host_theme_rules() {
  static constexpr std::string_view kNameOrAuthor = "主题名称或作者无效";
  static constexpr std::string_view kPageOrImage = "页面背景或素材标识无效";
  static constexpr std::string_view kBackgrounds = "页面背景配置无效";
  static constexpr std::string_view kOverlayOrBlur = "页面背景的遮罩或模糊无效";
  // Serves both an unreadable header and a size out of range, so the user is told the limits in
  // either case.
  static constexpr std::string_view kPictureSize = "背景图片最多 1600×1200 像素，请重新选择";
  static const accounts::themes::ThemeRules rules{
      .schema_version_may_be_fraction = true,
      .name_or_author_not_text = kNameOrAuthor,
      .name_blank = kNameOrAuthor,
      .name_or_author_too_long = kNameOrAuthor,
      .name_or_author_control = "主题名称或作者不能包含控制字符",
      .colors_not_object = "主题配色缺失",
      .colour_missing = accounts::themes::kColourMalformed,
      .backgrounds_not_object = kBackgrounds,
      .backgrounds_too_many = kBackgrounds,
      .background_unknown_page = kPageOrImage,
      .background_image_invalid = kPageOrImage,
      .background_overlay_invalid = kOverlayOrBlur,
      .background_blur_invalid = kOverlayOrBlur,
      .lax_library = true,
      .refuse_duplicate_ids = true,
      .ids_checked_with_each_theme = true,
      .builtin_id_taken = "自定义主题标识重复或覆盖了内置主题",
      .picture_input_too_large = "背景图片过大，请选择较小图片",
      .size_checked_before_header = true,
      .read_header = turbojpeg_header,
      .picture_header_unreadable = kPictureSize,
      .picture_bytes_too_large = "背景图片最多为 256 KB",
      .picture_size_out_of_range = kPictureSize,
      .stored_answered_before_prune = true,
      .target_not_regular = "背景目标不是普通文件",
      .skip_unreadable_entries = true,
      .folder_full = "背景素材空间已满，请先移除不再使用的自定义主题",
      .picture_lost = "背景图片已丢失，请重新上传",
      .picture_read_failure_is_system_error = true,
  };
  return rules;
}

// Reads the header alone and decodes no pixels, so the size can be judged before any costly work.
// No handle, a refused header or a negative size gives nullopt.
std::optional<accounts::themes::PictureSize> turbojpeg_header(std::string_view jpeg) {
  std::unique_ptr<void, TurboJpegFree> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colourspace) != 0)
    return std::nullopt;
  // Checked before the casts, because -1 would turn into 4294967295. Zero passes and is left to
  // the caller's range check.
  if (width < 0 || height < 0) return std::nullopt;
  return accounts::themes::PictureSize{static_cast<std::uint32_t>(width),
                                       static_cast<std::uint32_t>(height)};
}

// The reverse of decode_theme. Colours come out in key order, because the map is sorted.
json::value theme_json(const Theme& theme) {
  json::object colours;
  for (const auto& [key, colour] : theme.colors) colours[key] = colour;
  json::object out{{"id", theme.id},
                   {"name", theme.name},
                   {"radius", theme.radius},
                   {"colors", std::move(colours)}};
  if (!theme.backgrounds.empty()) out["backgrounds"] = theme.backgrounds;
  return out;
}

json::array builtin_themes() {
  return accounts::themes::builtins();
}

double contrast(std::string_view a, std::string_view b) {
  return accounts::themes::contrast(a, b);
}

Result<json::value> validate_theme(const json::value& theme) {
  return accounts::themes::validate(theme, host_theme_rules());
}

// Failures carry the host's sentences from the rule table, unlike CurrentTheme, which has its own
// checks and messages.
Result<json::value> ThemeLibrary(const fs::path& root) {
  KS_TRY_ASSIGN(auto library, accounts::themes::read_library(root, host_theme_rules()));
  return accounts::themes::library_value(library);
}

// Checks the complete replacement and its size before writing, so a refusal leaves the existing
// library as it was.
Result<void> SaveThemeLibrary(const fs::path& root, std::string_view selected,
                              std::span<const json::value> themes) {
  KS_TRY_ASSIGN(auto library,
                accounts::themes::replacement_library(selected, themes, host_theme_rules()));
  // The size is measured on the exact text that goes to disk. CurrentTheme reads with the same
  // limit, so a library saved here is not too large for it.
  const std::string text = compact_file(accounts::themes::library_value(library));
  if (text.size() > accounts::themes::kMaxLibraryBytes)
    return fail(std::string(accounts::themes::kLibraryTooLarge));
  return atomic_write(accounts::themes::library_path(root), text);
}

// Collects the built-in themes first and the stored ones after them, then takes the first with the
// selected id. A built-in theme therefore wins over a stored one with the same id, and an unknown
// selection falls back to the first in the list.
Result<Theme> CurrentTheme(const fs::path& root) {
  std::vector<Theme> themes;
  for (const json::value& builtin : builtin_themes()) {
    Theme theme;
    if (decode_theme(builtin, theme)) themes.push_back(std::move(theme));
  }
  std::string selected(accounts::themes::kDefaultSelected);

  const fs::path path = accounts::themes::library_path(root);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // The type is tested before the error, because a missing file may set both. It is a normal state
  // in which the built-in themes and the default selection apply.
  if (status.type() != fs::file_type::not_found) {
    if (error) return fail(base::fs_error_text(error));
    // Two failures are kept apart: a read error returns at once, while an empty result means that
    // the file exceeds the limit.
    KS_TRY_ASSIGN(auto text,
                  accounts::themes::read_up_to(path, accounts::themes::kMaxLibraryBytes, true));
    if (!text) return fail(std::string(accounts::themes::kLibraryTooLarge));
    auto document = base::parse_tolerant(*text);
    if (!document || !document->is_object())
      return fail(std::string(accounts::themes::kLibraryMalformed));
    bool typed = true;
    // A missing, null or empty selection keeps the default. A wrong type such as 5 also skips this
    // block, which is why the flag is checked after it.
    if (auto stored = text_field(document->get_object(), "selected", typed);
        stored && !stored->empty())
      selected = *stored;
    if (!typed) return fail(std::string(accounts::themes::kLibraryMalformed));
    if (const json::value* custom = document->get_object().if_contains("themes");
        custom && !custom->is_null()) {
      if (!custom->is_array()) return fail(std::string(accounts::themes::kLibraryMalformed));
      for (const json::value& entry : custom->get_array()) {
        Theme theme;
        // One malformed entry rejects the whole library, even when another theme is selected.
        if (!decode_theme(entry, theme))
          return fail(std::string(accounts::themes::kLibraryMalformed));
        themes.push_back(std::move(theme));
      }
    }
  }

  for (const Theme& theme : themes) {
    if (theme.id != selected) continue;
    // NaN compares false with both bounds, so it needs the separate test. The bounds 0 and 24 are
    // themselves valid.
    if (!std::isfinite(theme.radius) || theme.radius < 0 || theme.radius > 24)
      return fail(std::string(kCurrentRadiusInvalid));
    // Each required colour has to be present and well formed; additional keys in the theme are not
    // looked at.
    for (std::string_view key : accounts::themes::kColourKeys) {
      auto colour = theme.colors.find(std::string(key));
      if (colour == theme.colors.end() || !colour_pattern(colour->second))
        return fail(std::string(kCurrentColoursInvalid));
    }
    return theme;
  }
  // Guards the call to front, which is undefined on an empty vector.
  if (themes.empty()) return fail(std::string(accounts::themes::kSelectedMissing));
  return themes.front();
}

Result<fs::path> background_directory(const fs::path& root) {
  const fs::path folder = accounts::themes::theme_backgrounds::folder(root);
  // Has to come first, because canonical fails on a path that does not exist.
  KS_TRY(make_private_folders(folder));
  std::error_code error;
  // Links are resolved on both sides, so a root that is itself reached through a link still
  // compares correctly.
  const fs::path real_root = fs::canonical(root, error);
  if (error) return fail(base::fs_error_text(error));
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return fail(base::fs_error_text(error));
  // With the root /d, the usual result is "themes/backgrounds". If the folder is a link to /e, the
  // result is "../e" and is refused. Testing for "../" with the slash lets a folder name that
  // merely begins with two dots pass.
  const fs::path relative = real_folder.lexically_relative(real_root);
  const std::string text = relative.generic_string();
  if (relative.empty() || relative.is_absolute() || text == ".." || text.starts_with("../"))
    return fail(std::string(kBackgroundsOutside));
  return real_folder;
}

// The folder is passed as a callback, so the shared code can ask for it when needed and receives a
// failure as an ordinary result.
Result<std::string> BackgroundImage(const fs::path& root, std::string_view id) {
  return accounts::themes::theme_backgrounds::picture_data_url(
      id, [&] { return background_directory(root); }, host_theme_rules());
}

Result<std::string> ImportBackground(const fs::path& root, std::string_view image,
                                     std::span<const std::string> kept_ids) {
  // Held until the import returns, so checking the stored themes, using the folder and writing the
  // picture are not mixed with another import in this process.
  std::lock_guard hold(import_mutex());
  // The callbacks refer to `root` by reference, which works because the structure is used only
  // during this call.
  const accounts::themes::theme_backgrounds::ImportSide side{
      .rules = host_theme_rules(),
      .folder = [&] { return background_directory(root); },
      .stored_themes = [&]() -> Result<std::vector<json::value>> {
        // Read when the import asks for it, so the themes are loaded while the lock is held and
        // not earlier by the caller.
        KS_TRY_ASSIGN(auto library, accounts::themes::read_library(root, host_theme_rules()));
        // A member of a local object is not moved automatically on return, so the explicit move
        // avoids copying the list.
        return std::move(library.themes);
      },
      .write = [](const fs::path& target,
                  std::string_view bytes) { return atomic_write(target, bytes); },
  };
  return accounts::themes::theme_backgrounds::import_picture(side, image, kept_ids);
}

}  // namespace engine
