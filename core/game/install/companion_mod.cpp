/*
 * Recognises game version ids, finds the base version a version document names, checks the mods
 * folder and installs the mod. Installing takes two steps: seed_cache puts the build for one base
 * version under the data folder and returns its path, and copy_vantlock_game copies that file into
 * `mods`. A file already in place is kept, except that an empty cache file is replaced when a
 * build is carried. The presence checks go by file names and don't open the jars.
 */
#include "core/game/install/companion_mod.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/game/install/companion_jars.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

std::optional<std::string> string_of(const json::value& value, std::string_view key) {
  if (auto text = json::text_member(value, key)) return std::string(*text);
  return std::nullopt;
}

}  // namespace

// Four shapes pass: 1.20.1 with an optional -pre2 or -rc1, two-digit majors such as
// 25.1.2-snapshot-3, weekly ids such as 24w14a, and old ones such as a1.2.6 or b1.8_01. "2.0"
// fails because a major other than 1 needs two digits.
bool game_id(std::string_view text) {
  // RE2's \d is ASCII only; the id may use any Unicode decimal digit.
  static const RE2 pattern(
      R"(^(?:1\.\p{Nd}+(?:\.\p{Nd}+)?(?:-(?:pre|rc)\p{Nd}+)?|\p{Nd}{2}\.\p{Nd}+(?:\.\p{Nd}+)?(?:-(?:pre|rc|snapshot)-?\p{Nd}+)?|\p{Nd}{2}w\p{Nd}{2}[a-z]|[ab]1\.\p{Nd}+(?:\.\p{Nd}+)?(?:_\p{Nd}+)?)$)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool is_fabric(std::string_view loader) {
  return base::lower(loader) == "fabric";
}

// The first place that holds a text wins, and the text isn't checked here, so callers must test it
// with game_id. With clientVersion 1.19.2 and inheritsFrom 1.20.1, the result is 1.19.2.
std::optional<std::string> metadata_mc(const json::value& version) {
  for (std::string_view key : {"clientVersion", "minecraftVersion", "gameVersion", "inheritsFrom"})
    if (auto value = string_of(version, key)) return value;

  if (const json::array* patches = json::array_member(version, "patches")) {
    for (const json::value& patch : *patches) {
      auto id = json::text_member(patch, "id");
      // Other patches carry versions of their own, such as 47 for forge, which must not be taken
      // for the game's.
      if (id && (*id == "game" || *id == "net.minecraft"))
        if (auto value = string_of(patch, "version")) return value;
    }
  }

  // Holds both argument forms in one list: the array, without its items that aren't text, and the
  // older single string cut at white space.
  std::vector<std::string> arguments;
  if (const json::value* args = json::member(version, "arguments"))
    if (const json::array* game = json::array_member(*args, "game"))
      for (const json::value& item : *game)
        if (auto text = json::as_text(item)) arguments.emplace_back(*text);
  if (auto legacy = string_of(version, "minecraftArguments")) {
    std::size_t start = 0;
    const std::string& text = *legacy;
    while (start < text.size()) {
      start = text.find_first_not_of(" \t\n\v\f\r", start);
      if (start == std::string::npos) break;
      std::size_t end = text.find_first_of(" \t\n\v\f\r", start);
      if (end == std::string::npos) end = text.size();
      arguments.push_back(text.substr(start, end - start));
      start = end;
    }
  }
  // Comparing i + 1 keeps a flag in last place from reading past the end, and works for an empty
  // list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--fml.mcVersion") return arguments[i + 1];

  if (const json::array* libraries = json::array_member(version, "libraries")) {
    constexpr std::string_view kPrefixes[] = {
        "net.minecraftforge:forge:", "net.minecraftforge:minecraftforge:", "net.minecraft:client:",
        "net.minecraft:joined:", "net.fabricmc:intermediary:"};
    constexpr std::string_view kOptiFine = "optifine:OptiFine:";
    for (const json::value& library : *libraries) {
      auto name = json::text_member(library, "name");
      if (!name) continue;
      std::string_view text = *name;
      for (std::string_view prefix : kPrefixes)
        if (text.starts_with(prefix)) {
          // Cuts at the first '-' or ':', so 1.20.1-47.2.0 gives 1.20.1. With neither present, as
          // in 1.21.1, the whole rest is taken.
          std::string_view rest = text.substr(prefix.size());
          return std::string(rest.substr(0, rest.find_first_of("-:")));
        }
      if (text.starts_with(kOptiFine)) {
        // The version ends at the underscore here: 1.20.1_HD_U_I6 gives 1.20.1.
        std::string_view rest = text.substr(kOptiFine.size());
        return std::string(rest.substr(0, rest.find('_')));
      }
    }
  }
  return std::nullopt;
}

// Names come back in lower case, which lets the checks below compare plainly. A missing folder
// gives an empty list, and an error midway gives the names found so far.
std::vector<std::string> mod_names(const fs::path& game_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(game_dir / "mods", error);
  if (error) return names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = base::utf8::lossy(it->path().filename().string());
    std::string lowered = base::lower(name);
    if (lowered.ends_with(".jar") || lowered.ends_with(".jar.disabled")) names.push_back(lowered);
  }
  return names;
}

// A disabled copy counts as present, so a mod that was switched off isn't installed again.
bool has_vantlock_game(const fs::path& game_dir) {
  for (std::string name : mod_names(game_dir)) {
    while (name.ends_with(".disabled"))
      name.resize(name.size() - std::string_view(".disabled").size());
    if (name.starts_with("vantlock_game")) return true;
  }
  return false;
}

bool has_fabric_api(const fs::path& game_dir) {
  for (const std::string& name : mod_names(game_dir))
    if (name.find("fabric-api") != std::string::npos ||
        name.find("fabric_api") != std::string::npos)
      return true;
  return false;
}

// base_version becomes a folder name and isn't checked here; ensure passes one that game_id has
// accepted.
Result<fs::path> seed_cache(const fs::path& data_dir, std::string_view base_version) {
  const fs::path cached =
      data_dir / "cache" / "vantlock_game" / std::string(base_version) / kModFileName;
  std::error_code error;
  // On failure file_size returns the largest value, which is above 0, so `error` has to be checked
  // after it.
  if (fs::is_regular_file(cached, error) && fs::file_size(cached, error) > 0 && !error)
    return cached;
  std::optional<std::string> carried = carried_build(base_version);
  if (!carried) return fail(base::fill(kNotCarried, {base_version}));
  KS_TRY(base::atomic_write(cached, *carried));
  return cached;
}

Result<void> copy_vantlock_game(const fs::path& game_dir, const fs::path& cached) {
  const fs::path mods = game_dir / "mods";
  std::error_code error;
  fs::create_directories(mods, error);
  if (error) return fail(base::fs_error_text(error));
  const fs::path target = mods / kModFileName;
  // symlink_status doesn't follow links, so even a dangling link counts as present and is left
  // alone.
  if (fs::exists(fs::symlink_status(target, error))) return {};

  platform::FileDescriptor source(::open(cached.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return fail(base::last_os_error());
  auto copied = base::atomic_copy(source.get(), target, 0600);
  if (!copied) return fail(base::fill(kCannotWrite, {copied.error()}));
  return {};
}

}  // namespace game::install
