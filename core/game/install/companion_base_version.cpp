// Which base game version an instance really runs: what its version files
// say, then its client jar, then its ids.

#include "core/game/install/companion_base_version.h"

#include <zip.h>

#include <cstdio>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/install/companion_mod.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/version_files.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

// Limits the text allocated for a jar's version.json, whose size is taken from the archive itself:
// 65,536 bytes are read, one more is skipped.
constexpr zip_uint64_t kJarVersionCap = 65'536;

// Each failure gives nothing, which sends base_mc on to its next source. The size is checked
// before memory is taken for it.
std::optional<json::value> read_version_file(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  if (error || size > game::versions::kMaxVersionFileBytes) return std::nullopt;
  std::string text(size, '\0');
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  size_t got = std::fread(text.data(), 1, size, file);
  std::fclose(file);
  // Cuts off the zero bytes left over when the file shrank after it was measured.
  text.resize(got);
  auto value = base::parse_tolerant(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> id_of(const json::value& value) {
  if (auto id = json::text_member(value, "id")) return std::string(*id);
  return std::nullopt;
}

// The id the client jar's own version.json names.
std::optional<std::string> jar_version_id(const fs::path& jar) {
  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), ZIP_RDONLY, &error);
  if (!archive) return std::nullopt;
  std::optional<std::string> id;
  zip_stat_t stat;
  // libzip marks in `valid` which fields it filled in, so the size may be used only after that
  // check.
  if (zip_stat(archive, "version.json", 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size <= kJarVersionCap) {
    if (zip_file_t* file = zip_fopen(archive, "version.json", 0)) {
      std::string text(stat.size, '\0');
      zip_int64_t got = zip_fread(file, text.data(), stat.size);
      zip_fclose(file);
      if (got == static_cast<zip_int64_t>(stat.size)) {
        if (auto value = base::parse_tolerant(text)) id = id_of(*value);
      }
    }
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return id;
}

}  // namespace

// Asks one source after another and returns the first answer that is a whole game id, so a
// successful result has always passed game_id.
Result<std::string> base_mc(state::AppState& state, const state::Instance& instance) {
  const fs::path root = game::versions::content_root(state.data_dir(), instance);
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(root, instance.version, 0));
  KS_TRY_ASSIGN(fs::path own_file, game::versions::version_file(root, instance.version, "json"));
  std::optional<json::value> on_disk = read_version_file(own_file);

  auto accept = [](const std::optional<std::string>& candidate) {
    return candidate && game_id(*candidate);
  };
  // The resolved document is asked only when the instance's own file names no version at all. A
  // hint such as "latest" counts as named, fails the check and leads on to the ids.
  std::optional<std::string> candidate = on_disk ? metadata_mc(*on_disk) : std::nullopt;
  if (!candidate) candidate = metadata_mc(resolved.document);
  if (accept(candidate)) return *candidate;
  // The id must match as a whole: "1.21.4" passes, "fabric-loader-0.16.9-1.20.1" doesn't.
  if (on_disk && accept(candidate = id_of(*on_disk))) return *candidate;
  if (auto jar = game::versions::version_file(root, resolved.jar_id, "jar"))
    if (accept(candidate = jar_version_id(*jar))) return *candidate;
  if (game_id(resolved.jar_id)) return resolved.jar_id;
  if (game_id(instance.version)) return instance.version;
  return fail(std::string(kBaseVersionUnknown));
}

}  // namespace game::install
