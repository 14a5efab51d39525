#pragma once
// The one rule set of launcher themes and page backgrounds, shared by the
// core and the desktop host. The two programs have always answered some
// faults with other sentences, read the library file more or less strictly
// and taken a few steps in another order; those differences are the fields
// of a ThemeRules table each side passes in, so the checks themselves exist
// once.

#include <cstdint>
#include <optional>
#include <string_view>

namespace accounts::themes {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the pixel size from a JPEG's frame header; nothing when the bytes
// do not hold a readable one.
using HeaderReader = std::optional<PictureSize> (*)(std::string_view jpeg);

struct ThemeRules {
  // ---- One theme ----
  // A schemaVersion written 1.0 counts as 1.
  bool schema_version_may_be_fraction = false;
  std::string_view name_or_author_not_text;
  std::string_view name_blank;
  std::string_view name_or_author_too_long;
  std::string_view name_or_author_control;
  std::string_view colors_not_object;
  std::string_view colour_missing;

  // ---- A theme's backgrounds ----
  std::string_view backgrounds_not_object;
  std::string_view backgrounds_too_many;
  std::string_view background_unknown_page;
  std::string_view background_image_invalid;
  std::string_view background_overlay_invalid;
  std::string_view background_blur_invalid;

  // ---- The library file ----
  // Lax: any JSON object reads; `selected` may be any value (null when
  // missing), non-object theme entries are skipped, a missing `themes` is
  // none. Strict: `selected` text and `themes` an array are required, and
  // only a missing file (not any other non-regular one) reads as the default.
  bool lax_library = false;

  // ---- Replacing the custom list ----
  // Two custom themes with one id are refused too.
  bool refuse_duplicate_ids = false;
  // Each theme's id is checked right after that theme validates, rather
  // than once every theme has.
  bool ids_checked_with_each_theme = false;
  std::string_view builtin_id_taken;

  // ---- Importing a picture ----
  std::string_view picture_input_too_large;
  // The byte size is checked before the header is read (else after).
  bool size_checked_before_header = false;
  HeaderReader read_header = nullptr;
  std::string_view picture_header_unreadable;
  std::string_view picture_bytes_too_large;
  std::string_view picture_size_out_of_range;
  // A picture already stored is answered before the library is read and
  // anything is pruned; the folder is resolved first.
  bool stored_answered_before_prune = false;
  std::string_view target_not_regular;
  // Every trailing ".jpg" is removed from a file name before it is taken as
  // an id (else one).
  bool strip_every_jpg_suffix = false;
  // An entry whose metadata cannot be read is passed over (else it fails
  // the import with the system's text).
  bool skip_unreadable_entries = false;
  std::string_view folder_full;

  // ---- Giving a picture back ----
  std::string_view picture_lost;
  // A failing read answers the system's text (else picture_lost).
  bool picture_read_failure_is_system_error = false;
};

// The core's table.
const ThemeRules& core_rules();

}  // namespace accounts::themes
