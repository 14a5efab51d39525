/*
 * Decides which background pictures themes may name, stores new ones and hands stored ones back.
 * An import turns a data URL into bytes, hashes them into an id, collects the ids still in use,
 * measures the folder, deletes the oldest pictures outside that set and writes the new file.
 * Checking a theme's backgrounds and reading a picture back are separate paths that share the id
 * rule with the import. The ThemeRules argument supplies many of the error sentences and settles
 * the order of a few steps. The folder on disk is the only state kept between calls, so it is
 * surveyed afresh by each import that gets as far as pruning.
 */
#include "core/accounts/themes/theme_backgrounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

#include "core/accounts/themes/bounded_file.h"
#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"

namespace accounts::themes::theme_backgrounds {
namespace {

namespace fs = std::filesystem;
using accounts::themes::ThemeRules;

constexpr std::string_view kIdPrefix = "bg-";
constexpr std::string_view kSuffix = ".jpg";

// Plain range comparisons keep the answer independent of the locale, and a negative char simply
// fails all three.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both ends are allowed, so an overlay of exactly 0.75 passes. A member that yields no number
// fails like one out of range, and NaN and infinities are refused.
bool within(const json::value& entry, std::string_view key, double low, double high) {
  auto number = json::number_member(entry, key);
  return number && std::isfinite(*number) && *number >= low && *number <= high;
}

// Checks image, then overlay, then blur, so an entry with several faults reports the first in that
// order. The result is built afresh from these three members, which drops any others the entry
// carries.
Result<json::value> normalised_entry(const json::value& entry, const ThemeRules& rules) {
  auto image = json::text_member(entry, "image");
  if (!image || !valid_id(*image)) return fail(std::string(rules.background_image_invalid));
  if (!within(entry, "overlay", 0.75, 0.95))
    return fail(std::string(rules.background_overlay_invalid));
  if (!within(entry, "blur", 0, 16)) return fail(std::string(rules.background_blur_invalid));
  json::object normal;
  // Dereferencing without a test relies on the range checks above, which fail when the number is
  // missing.
  normal["blur"] = *json::number_member(entry, "blur");
  normal["image"] = *image;
  normal["overlay"] = *json::number_member(entry, "overlay");
  return json::value(std::move(normal));
}

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  struct timespec modified {};
};

struct Folder {
  std::uint64_t total = 0;
  std::vector<Candidate> candidates;  // oldest first
};

// With strip_every_jpg_suffix, "x.jpg.jpg" becomes "x"; without it, "x.jpg", which is no valid id.
// A name without the suffix comes back unchanged, so a file named by a bare id can be pruned too.
std::string stored_name(std::string name, const ThemeRules& rules) {
  while (name.ends_with(kSuffix)) {
    name.resize(name.size() - kSuffix.size());
    if (!rules.strip_every_jpg_suffix) break;
  }
  return name;
}

// Every regular file counts towards the budget; those named by an id that
// nothing keeps may go.
Result<Folder> survey(const fs::path& directory, const std::set<std::string, std::less<>>& kept,
                      const ThemeRules& rules) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail(base::fs_error_text(error));
  fs::directory_iterator entries(directory, error);
  if (error) return fail(base::fs_error_text(error));

  Folder folder;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return fail(base::fs_error_text(error));
    const fs::path& path = entries->path();
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is not a regular file here: it adds
    // nothing to the total and is never a candidate.
    if (::lstat(path.c_str(), &info) != 0) {
      // An entry gone since the listing (another import's temporary file
      // renamed, a picture pruned) holds no bytes any more.
      if (errno == ENOENT || rules.skip_unreadable_entries) continue;
      return fail(base::last_os_error());
    }
    if (!S_ISREG(info.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    folder.total += size;
    const std::string id = stored_name(base::utf8::lossy(path.filename().native()), rules);
    if (valid_id(id) && !kept.contains(id)) folder.candidates.push_back({path, size, info.st_mtim});
  }
  // A failed increment leaves the end iterator, which ends the loop as if the listing were
  // complete. Without this check a partial total could pass for the whole folder.
  if (error) return fail(base::fs_error_text(error));
  std::stable_sort(folder.candidates.begin(), folder.candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.modified.tv_sec != b.modified.tv_sec)
                       return a.modified.tv_sec < b.modified.tv_sec;
                     return a.modified.tv_nsec < b.modified.tv_nsec;
                   });
  return folder;
}

// Works from the sizes recorded by survey. With 67108864 bytes stored and 1000 incoming, removing
// one 4194304-byte candidate leaves 62914560, the sum fits and the loop stops. It may also run out
// of candidates while still over budget, so the caller has to compare again.
void prune(Folder& folder, std::uint64_t incoming) {
  for (const Candidate& candidate : folder.candidates) {
    if (folder.total + incoming <= kFolderBudgetBytes) return;
    std::error_code error;
    if (!fs::remove(candidate.path, error) || error) continue;
    // The min keeps the unsigned total from wrapping below zero.
    folder.total -= std::min(folder.total, candidate.size);
  }
}

// An unreadable library fails here, before anything is deleted, because its pictures could not be
// told from unused ones. Malformed ids in keep_assets are skipped rather than refused.
Result<std::set<std::string, std::less<>>> kept_ids(const ImportSide& side,
                                                    std::span<const std::string> keep_assets,
                                                    const std::string& id) {
  KS_TRY_ASSIGN(std::vector<json::value> themes, side.stored_themes());
  // Including the new picture's own id stops prune from deleting a copy that is already stored.
  std::set<std::string, std::less<>> kept{id};
  for (const std::string& asset : keep_assets)
    if (valid_id(asset)) kept.insert(asset);
  for (const json::value& theme : themes) {
    const json::object* backgrounds = json::object_member(theme, "backgrounds");
    if (!backgrounds) continue;
    for (const auto& page : *backgrounds)
      if (auto image = json::text_member(page.value(), "image")) kept.emplace(*image);
  }
  return kept;
}

}  // namespace

bool valid_id(std::string_view id) {
  // The length test comes first so that the iterator offset below stays in range. An id that
  // passes holds no slash or dot, so a path built from it stays inside the folder.
  return id.size() == kIdPrefix.size() + 64 && id.starts_with(kIdPrefix) &&
         std::all_of(id.begin() + kIdPrefix.size(), id.end(), is_hex);
}

std::string picture_id(std::string_view jpeg) {
  return std::string(kIdPrefix) + base::sha256_hex(jpeg);
}

fs::path folder(const fs::path& data_dir) {
  return data_dir / "themes" / "backgrounds";
}

Result<json::value> validate(const json::value& backgrounds, const ThemeRules& rules) {
  const json::object* pages = backgrounds.if_object();
  if (!pages) return fail(std::string(rules.backgrounds_not_object));
  if (pages->size() > kMaxBackgrounds) return fail(std::string(rules.backgrounds_too_many));
  std::vector<std::string_view> keys;
  for (const auto& page : *pages) keys.push_back(page.key());
  // Sorting makes the reported fault independent of the order in which the pages were written.
  std::sort(keys.begin(), keys.end());

  json::object normal;
  for (std::string_view key : keys) {
    if (std::find(std::begin(kPageNames), std::end(kPageNames), key) == std::end(kPageNames))
      return fail(std::string(rules.background_unknown_page));
    KS_TRY_ASSIGN(normal[key], normalised_entry(pages->at(key), rules));
  }
  return json::value(std::move(normal));
}

Result<std::string> decode_picture(std::string_view image, std::size_t kept_ids,
                                   const ThemeRules& rules) {
  if (!image.starts_with(kDataUrlPrefix)) return fail(std::string(kNotJpeg));
  const std::string_view encoded = image.substr(kDataUrlPrefix.size());
  // Tested before decoding, so oversized text is never decoded. A picture of 262144 bytes needs
  // 349528 characters and fits, but 360000 characters can carry up to 270000 bytes, so the byte
  // cap is still needed afterwards.
  if (encoded.size() > kMaxBase64Characters || kept_ids > kMaxKeptIds)
    return fail(std::string(rules.picture_input_too_large));
  std::optional<std::string> bytes = base::decode(encoded);
  if (!bytes) return fail(std::string(kDataInvalid));

  // Computed once and tested at one of two places: the rules decide whether a picture that is both
  // too large and unreadable reports its size or its header.
  const bool too_many_bytes = bytes->size() > kMaxPictureBytes;
  if (rules.size_checked_before_header && too_many_bytes)
    return fail(std::string(rules.picture_bytes_too_large));
  auto size = rules.read_header(*bytes);
  if (!size) return fail(std::string(rules.picture_header_unreadable));
  if (too_many_bytes) return fail(std::string(rules.picture_bytes_too_large));
  if (size->width < 1 || size->width > kMaxWidth || size->height < 1 || size->height > kMaxHeight)
    return fail(std::string(rules.picture_size_out_of_range));
  return std::move(*bytes);
}

Result<std::string> import_picture(const ImportSide& side, std::string_view image,
                                   std::span<const std::string> keep_assets) {
  const ThemeRules& rules = side.rules;
  KS_TRY_ASSIGN(const std::string bytes, decode_picture(image, keep_assets.size(), rules));
  const std::string id = picture_id(bytes);

  fs::path directory;
  if (rules.stored_answered_before_prune) {
    KS_TRY_ASSIGN(directory, side.folder());
    struct stat info {};
    if (::lstat((directory / (id + std::string(kSuffix))).c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return id;
      return fail(std::string(rules.target_not_regular));
    }
  }
  KS_TRY_ASSIGN(const auto kept, kept_ids(side, keep_assets, id));
  if (!rules.stored_answered_before_prune) {
    KS_TRY_ASSIGN(directory, side.folder());
  }
  const fs::path target = directory / (id + std::string(kSuffix));

  KS_TRY_ASSIGN(Folder stored, survey(directory, kept, rules));
  prune(stored, bytes.size());
  std::error_code error;
  // The picture's id is in the kept set, so prune cannot have removed it. Answering before the
  // budget test lets a stored picture succeed even in a full folder.
  if (!rules.stored_answered_before_prune && fs::exists(target, error)) return id;
  if (stored.total + bytes.size() > kFolderBudgetBytes) return fail(std::string(rules.folder_full));
  KS_TRY(side.write(target, bytes));
  return id;
}

Result<std::string> picture_data_url(std::string_view id,
                                     const std::function<Result<fs::path>()>& folder,
                                     const ThemeRules& rules) {
  if (!valid_id(id)) return fail(std::string(kIdInvalid));
  KS_TRY_ASSIGN(const fs::path directory, folder());
  const fs::path file = directory / (std::string(id) + std::string(kSuffix));
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return fail(std::string(rules.picture_lost));
  // Refusing other file types before the open matters for a FIFO, where opening could block.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxPictureBytes)
    return fail(std::string(kCacheInvalid));

  auto read_failed = [&](std::string system_text) {
    return fail(rules.picture_read_failure_is_system_error ? std::move(system_text)
                                                           : std::string(rules.picture_lost));
  };
  auto opened = accounts::themes::open_for_reading(file, false);
  if (!opened) {
    // It may have become a link between the look and the open.
    if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return fail(std::string(kCacheInvalid));
    return read_failed(std::move(opened).error());
  }
  // Checks what was really opened, since the path may have been replaced after lstat.
  if (!S_ISREG(opened->info.st_mode)) return fail(std::string(kCacheInvalid));
  auto bytes = accounts::themes::read_up_to(*opened, kMaxPictureBytes);
  if (!bytes) return read_failed(std::move(bytes).error());
  // The result has two layers: an error for a failed read, and a success without bytes, which is
  // answered like a file over the size cap.
  if (!*bytes) return fail(std::string(kCacheInvalid));
  return std::string(kDataUrlPrefix) + base::encode(**bytes);
}

}  // namespace accounts::themes::theme_backgrounds
