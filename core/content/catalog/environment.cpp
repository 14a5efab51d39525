/*
 * Turns an instance into the game version and loader names the catalogue filters by, then finds
 * the project version that fits them. compatible_version looks in a process-wide map first and
 * asks resolve_version only when it holds no fresh entry; "nothing fits" is remembered like a real
 * version, while other failures are passed on and not stored. The map's lock is never held across
 * a co_await, so it is taken once to look and once more to store.
 */
#include "core/content/catalog/environment.h"

#include <map>
#include <mutex>

#include "core/base/ascii.h"
#include "core/base/guarded.h"
#include "core/base/sentences.h"
#include "core/base/wall_clock.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/folders/instance_content.h"
#include "core/game/install/companion_base_version.h"
#include "core/state/app_state.h"

namespace content::catalog {
namespace {

// A loader field that contains the text on the left gets the names on the right.
struct LoaderRow {
  std::string_view contained;
  std::vector<std::string> names;
};

// The result may be empty, which records that no version fitted; the stamp is in seconds.
struct Entry {
  std::uint64_t stamp = 0;
  Compatibility result;
};

base::Guarded<std::map<std::string, Entry>>& cache() {
  static base::Guarded<std::map<std::string, Entry>> entries;
  return entries;
}

// A stamp later than the current time counts as age 0; the unsigned subtraction would otherwise
// wrap to a huge number.
std::uint64_t age(const Entry& entry, std::uint64_t at) {
  return entry.stamp > at ? 0 : at - entry.stamp;
}

// Gives for example "mods:sodium:1.20.1:quilt,fabric". The loaders keep their order, so the same
// names in another order make a separate entry.
std::string cache_key(std::string_view kind, std::string_view project, std::string_view game,
                      const std::vector<std::string>& loaders) {
  std::string key = std::string(kind) + ":" + std::string(project) + ":" + std::string(game) + ":";
  for (std::size_t i = 0; i < loaders.size(); ++i) {
    if (i) key += ",";
    key += loaders[i];
  }
  return key;
}

// A single file is clear by itself; among several, one must be marked primary.
bool holds_one_clear_file(const json::value& version) {
  const json::array* files = json::array_member(version, "files");
  if (!files || files->empty()) return false;
  if (files->size() == 1) return true;
  for (const json::value& file : *files)
    if (const json::value* primary = json::member(file, "primary");
        primary && primary->is_bool() && primary->get_bool())
      return true;
  return false;
}

}  // namespace

std::vector<std::string> loader_names(std::string_view loader) {
  // The first match wins, so "neoforge" has to stand before "forge", which it contains. Quilt also
  // lists "fabric" because it can load Fabric mods.
  static const LoaderRow kRows[] = {
      {"neoforge", {"neoforge"}},
      {"fabric", {"fabric"}},
      {"quilt", {"quilt", "fabric"}},
      {"forge", {"forge"}},
  };
  const std::string lowered = base::lower(loader);
  for (const LoaderRow& row : kRows)
    if (lowered.find(row.contained) != std::string::npos) return row.names;
  return {};
}

Result<Environment> environment(state::AppState& state, std::string_view instance_id) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  KS_TRY_ASSIGN(std::string game_version, game::install::base_mc(state, instance));
  std::vector<std::string> loaders = loader_names(instance.loader);
  return Environment{std::move(instance), std::move(game_version), std::move(loaders)};
}

// The instance is looked up before the kind is judged, so an unknown instance is the error
// reported when both are wrong.
Result<Environment> content_environment(state::AppState& state, std::string_view instance_id,
                                        std::string_view kind) {
  KS_TRY_ASSIGN(Environment found, environment(state, instance_id));
  if (kind == "shaders") {
    KS_TRY_ASSIGN(found.loaders, content::folders::shader_loaders(state, found.instance));
  } else if (kind == "resources") {
    found.loaders = {"minecraft"};
  } else if (kind != "mods") {
    return fail(std::string(kUnknownDownloadKind));
  }
  return found;
}

boost::asio::awaitable<Result<Compatibility>> compatible_version(state::AppState& state,
                                                                 std::string project_id,
                                                                 std::string game_version,
                                                                 std::vector<std::string> loaders,
                                                                 std::string kind) {
  const std::string key = cache_key(kind, project_id, game_version, loaders);
  {
    // The inner block releases the lock before the request below, which may take long and would
    // hold up every other lookup.
    auto entries = cache().lock();
    if (!entries) co_return fail(std::string(kCacheLockBroken));
    if (auto it = (*entries)->find(key);
        it != (*entries)->end() && age(it->second, base::seconds()) < kCompatibilityFreshSeconds)
      co_return it->second.result;
  }
  // Two callers that miss the same key at once both ask, and the later answer replaces the earlier
  // one.
  auto resolved = co_await content::catalog::modrinth::resolve_version(state, std::move(project_id),
                                                                       game_version, loaders, kind);
  Compatibility result;
  // A "nothing fits" answer is known only by this phrase, the start of kNoFittingVersion.
  // Rewording that sentence without changing this test would turn such answers into failures that
  // are never remembered.
  if (resolved) {
    result = std::move(*resolved);
  } else if (resolved.error().find("没有适用于") == std::string::npos) {
    co_return fail(std::move(resolved.error()));
  }
  auto entries = cache().lock();
  if (!entries) co_return fail(std::string(kCacheLockBroken));
  // Read after the wait, so the 300 seconds run from when the answer arrived.
  const std::uint64_t at = base::seconds();
  // Trimming comes before the insert, so the map can reach 513 entries. The next store drops the
  // stale ones, and if all 513 are still fresh the whole map is emptied.
  if ((*entries)->size() > kCompatibilitySoftLimit) {
    std::erase_if(**entries, [&](const auto& item) {
      return age(item.second, at) >= kCompatibilityFreshSeconds;
    });
    if ((*entries)->size() > kCompatibilitySoftLimit) (*entries)->clear();
  }
  (**entries)[key] = Entry{at, result};
  co_return result;
}

#ifdef KESTROVE_TESTING
void clear_compatibility_cache() {
  if (auto entries = cache().lock()) (*entries)->clear();
}
#endif

}  // namespace content::catalog

namespace content::catalog::modrinth {
namespace {

boost::asio::awaitable<Result<json::array>> version_list(state::AppState& state, std::string path) {
  KS_CO_TRY_ASSIGN(json::value answer, co_await content::catalog::api(state, std::move(path)));
  json::array* listed = answer.if_array();
  if (!listed) co_return fail(std::string(kVersionListInvalid));
  co_return std::move(*listed);
}

}  // namespace

// Asks for versions that match both game version and loaders, and takes the first in the
// catalogue's order that has a clear file.
boost::asio::awaitable<Result<json::value>> resolve_version(state::AppState& state,
                                                            std::string project_id,
                                                            std::string game_version,
                                                            std::vector<std::string> loaders,
                                                            std::string kind) {
  using content::catalog::encode;
  // The API expects lists as JSON text inside the query, such as ["1.20.1"], hence the encoding.
  const std::string games = encode(json::compact(json::array{json::value(game_version)}));
  json::array loader_filter;
  for (const std::string& loader : loaders) loader_filter.emplace_back(loader);
  const std::string prefix = "/project/" + encode(project_id) + "/version?";
  KS_CO_TRY_ASSIGN(
      json::array versions,
      co_await version_list(state, prefix + "include_changelog=false&game_versions=" + games +
                                       "&loaders=" + encode(json::compact(loader_filter))));
  // Some packs may not be listed under the "minecraft" loader, so an empty answer is followed by a
  // second request on the game version alone.
  if (versions.empty() && kind == "resources") {
    KS_CO_TRY_ASSIGN(versions, co_await version_list(state, prefix + "game_versions=" + games));
  }
  if (versions.empty()) co_return fail(base::fill(kNoFittingVersion, {game_version}));
  for (json::value& version : versions)
    if (content::catalog::holds_one_clear_file(version)) co_return std::move(version);
  // No version has a clear file, so the first one listed is returned all the same.
  co_return std::move(versions.front());
}

}  // namespace content::catalog::modrinth
