/*
 * Turns theme JSON into a checked, normalised form and builds the library document around it.
 * Reading the stored file and replacing the custom list both pass each theme they keep through
 * validate, which stops at the first broken rule and copies just the known keys. The contrast
 * maths decodes colours without checks of its own, so a colour must pass the format check before
 * it gets there. ThemeRules supplies some of the error sentences, how strict the reading is and
 * when ids are compared.
 */
#include "core/accounts/themes/launcher_theme.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>

#include "core/accounts/themes/bounded_file.h"
#include "core/accounts/themes/builtin_themes_text.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"

namespace accounts::themes {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxIdBytes = 40;
// Names and authors are limited in characters, ids in bytes: forty "名" take 120 bytes and still
// fit.
constexpr std::size_t kMaxNameCharacters = 40;
constexpr std::size_t kMaxAuthorCharacters = 60;
constexpr double kMaxRadius = 24;
constexpr double kMinContrast = 4.5;

bool valid_theme_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool schema_version_is_one(const json::value& version, const ThemeRules& rules) {
  if (auto integer = json::as_int(version)) return *integer == 1;
  return rules.schema_version_may_be_fraction && version.is_double() && version.get_double() == 1;
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Tests decoded characters, not bytes: "名" is E5 90 8D in UTF-8, and a bytewise test would take 90
// and 8D for controls. The decoder moves `at` forward, so the loop has no step of its own.
bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();)
    if (is_control(base::utf8::next(text, at))) return true;
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_colour(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' &&
         std::all_of(colour.begin() + 1, colour.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Undoes the sRGB curve for the two hex digits at `at`. For "76" that is 118 / 255 = 0.463, which
// is above the knee and gives about 0.181. The colour must already have passed valid_colour,
// because hex_digit answers -1 for other characters.
double linear_channel(std::string_view colour, std::size_t at) {
  const double c = (hex_digit(colour[at]) * 16 + hex_digit(colour[at + 1])) / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Result<void> check_names(const json::value& theme, const ThemeRules& rules) {
  auto name = json::text_member(theme, "name");
  auto author = json::text_member(theme, "author");
  if (!name || !author) return fail(std::string(rules.name_or_author_not_text));
  if (base::utf8::trim(*name).empty()) return fail(std::string(rules.name_blank));
  if (base::utf8::length(*name) > kMaxNameCharacters ||
      base::utf8::length(*author) > kMaxAuthorCharacters)
    return fail(std::string(rules.name_or_author_too_long));
  if (has_control(*name) || has_control(*author))
    return fail(std::string(rules.name_or_author_control));
  return {};
}

Result<json::object> checked_colours(const json::value& theme, const ThemeRules& rules) {
  const json::value* colours = json::member(theme, "colors");
  if (!colours || !colours->is_object()) return fail(std::string(rules.colors_not_object));
  // Walks the keys in checking order, so the first bad one decides the sentence: a malformed
  // background is reported even if surface is missing.
  for (std::string_view key : kColourKeys) {
    auto colour = json::text_member(*colours, key);
    if (!colour) return fail(std::string(rules.colour_missing));
    if (!valid_colour(*colour)) return fail(std::string(kColourMalformed));
  }
  // Kept in byte order of the keys, as every writer lays them out.
  std::vector<std::string_view> keys(std::begin(kColourKeys), std::end(kColourKeys));
  std::sort(keys.begin(), keys.end());
  json::object kept;
  for (std::string_view key : keys) kept[key] = *json::text_member(*colours, key);
  return kept;
}

// Needs the full set of keys that checked_colours leaves. Both inks are tried on all three grounds
// before the button pair, so a theme failing both ways gets the text sentence; border is not
// compared.
Result<void> check_contrast(const json::object& colours) {
  auto colour = [&](std::string_view key) { return std::string_view(colours.at(key).as_string()); };
  for (std::string_view ground : {"background", "surface", "sidebar"})
    for (std::string_view ink : {"text", "muted"})
      if (contrast(colour(ground), colour(ink)) < kMinContrast)
        return fail(std::string(kTextContrastLow));
  if (contrast(colour("accent"), colour("onAccent")) < kMinContrast)
    return fail(std::string(kButtonContrastLow));
  return {};
}

LibraryDocument default_library() {
  return {json::string(kDefaultSelected), {}};
}

Result<json::value> parse_library(std::string_view text, const ThemeRules& rules) {
  auto parsed = rules.lax_library ? base::parse_tolerant(text) : base::parse(text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kLibraryMalformed));
  return std::move(*parsed);
}

}  // namespace

std::string_view builtins_text() {
  return kBuiltinThemesText;
}

json::array builtins() {
  auto parsed = base::parse(builtins_text());
  if (!parsed || !parsed->is_array()) return {};
  return std::move(parsed->as_array());
}

double luminance(std::string_view colour) {
  return 0.2126 * linear_channel(colour, 1) + 0.7152 * linear_channel(colour, 3) +
         0.0722 * linear_channel(colour, 5);
}

double contrast(std::string_view a, std::string_view b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // The lighter colour always goes on top, so argument order does not matter and the ratio is at
  // least 1. Black and white give 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Result<json::value> validate(const json::value& theme, const ThemeRules& rules) {
  const json::value* version = json::member(theme, "schemaVersion");
  auto id = json::text_member(theme, "id");
  if (!version || !schema_version_is_one(*version, rules) || !id || !valid_theme_id(*id))
    return fail(std::string(kIdOrVersionInvalid));
  KS_TRY(check_names(theme, rules));
  auto radius = json::number_member(theme, "radius");
  if (!radius || !std::isfinite(*radius) || *radius < 0 || *radius > kMaxRadius)
    return fail(std::string(kRadiusInvalid));
  // Colours are checked for form here before check_contrast computes with them.
  KS_TRY_ASSIGN(json::object colours, checked_colours(theme, rules));
  KS_TRY(check_contrast(colours));

  // Stays empty only when the key is absent, so that the normal form leaves the key out too; an
  // empty object that validates is kept as given.
  std::optional<json::value> backgrounds;
  if (const json::value* given = json::member(theme, "backgrounds")) {
    KS_TRY_ASSIGN(backgrounds, accounts::themes::theme_backgrounds::validate(*given, rules));
  }

  json::object normal;
  // check_names has already required both texts, so reading them again without a test always finds
  // a value. Members go in by byte order of their keys.
  normal["author"] = *json::text_member(theme, "author");
  if (backgrounds) normal["backgrounds"] = std::move(*backgrounds);
  normal["colors"] = std::move(colours);
  normal["id"] = *id;
  normal["name"] = *json::text_member(theme, "name");
  // Stored as a double whichever way the number was written, so 16 and 16.0 normalise to equal
  // themes.
  normal["radius"] = static_cast<double>(*radius);
  normal["schemaVersion"] = 1;
  return json::value(std::move(normal));
}

fs::path library_path(const fs::path& data_dir) {
  return data_dir / "themes" / "library.json";
}

Result<LibraryDocument> read_library(const fs::path& data_dir, const ThemeRules& rules) {
  const fs::path path = library_path(data_dir);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // The lax reading takes just a missing file as the default and reports other status errors. It
  // tests for not-found first because status may set the error code for a missing file as well.
  // The strict reading also answers the default for a directory or a failed status.
  if (rules.lax_library) {
    if (status.type() == fs::file_type::not_found) return default_library();
    if (error) return fail(base::fs_error_text(error));
  } else if (!fs::is_regular_file(status)) {
    return default_library();
  }

  KS_TRY_ASSIGN(auto text, accounts::themes::read_up_to(path, kMaxLibraryBytes, true));
  if (!text) return fail(std::string(kLibraryTooLarge));
  KS_TRY_ASSIGN(json::value document, parse_library(*text, rules));

  LibraryDocument library;
  const json::value* selected = json::member(document, "selected");
  const json::value* themes = json::member(document, "themes");
  if (rules.lax_library) {
    // A lax library without a selection gets null here, and a missing or non-array "themes" then
    // reads as no custom themes.
    library.selected = selected ? *selected : json::value(nullptr);
  } else {
    if (!selected || !selected->is_string() || !themes || !themes->is_array())
      return fail(std::string(kLibraryMalformed));
    library.selected = *selected;
  }
  if (themes && themes->is_array()) {
    for (const json::value& theme : themes->get_array()) {
      // Only entries that are not objects are skipped; an object that breaks a rule still fails
      // the whole read, lax or not.
      if (rules.lax_library && !theme.is_object()) continue;
      KS_TRY_ASSIGN(json::value normal, validate(theme, rules));
      library.themes.push_back(std::move(normal));
    }
  }
  return library;
}

json::value library_value(const LibraryDocument& library) {
  json::object document;
  document["selected"] = library.selected;
  document["themes"] = json::array(library.themes.begin(), library.themes.end());
  return document;
}

Result<LibraryDocument> replacement_library(std::string_view selected,
                                            std::span<const json::value> themes,
                                            const ThemeRules& rules) {
  if (themes.size() > kMaxCustomThemes) return fail(std::string(kTooManyThemes));
  std::set<std::string, std::less<>> builtin_ids;
  for (const json::value& builtin : builtins())
    if (auto id = json::text_member(builtin, "id")) builtin_ids.emplace(*id);

  std::set<std::string, std::less<>> seen;
  // Built-in ids are refused under either setting, while a repeat within the new list is refused
  // only when the rules ask for it.
  auto id_taken = [&](std::string_view id) {
    return builtin_ids.contains(id) || (rules.refuse_duplicate_ids && seen.contains(id));
  };
  LibraryDocument library{json::string(selected), {}};
  for (const json::value& theme : themes) {
    KS_TRY_ASSIGN(json::value normal, validate(theme, rules));
    const std::string id(*json::text_member(normal, "id"));
    // This decides which error wins. For a first theme named "moss" and a second with radius 30,
    // checking here reports the taken id; checking after the loop reports the radius.
    if (rules.ids_checked_with_each_theme && id_taken(id))
      return fail(std::string(rules.builtin_id_taken));
    seen.insert(id);
    library.themes.push_back(std::move(normal));
  }
  if (!rules.ids_checked_with_each_theme) {
    // The first loop has already put each id in `seen`; without clearing it, each theme would meet
    // its own id and be refused as a duplicate.
    seen.clear();
    for (const json::value& theme : library.themes) {
      const std::string id(*json::text_member(theme, "id"));
      if (id_taken(id)) return fail(std::string(rules.builtin_id_taken));
      seen.insert(id);
    }
  }

  // The selection may name a theme from the new list or a built-in one, so an empty custom list is
  // fine as long as a built-in is selected.
  auto names = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const json::value& theme) {
      return json::text_member(theme, "id") == selected;
    });
  };
  if (!names(library.themes) && !names(builtins())) return fail(std::string(kSelectedMissing));
  return library;
}

}  // namespace accounts::themes
