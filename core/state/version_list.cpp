/*
 * Downloads the game's version manifest, reduces it to a compact list with a display group per
 * entry, and keeps that list as JSON in the data folder. The online path runs from versions()
 * through fetch_version_list() and version_list_from(), and returns the list only after the cache
 * file has been written. The offline path, versions_cached(), reads the same file and makes no
 * request; a file that is absent, oversized or unparsable gives the built-in seed list. Both paths
 * meet only in the file named by version_cache_file().
 */
#include "core/state/version_list.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/state/app_state.h"
#include "core/state/ascii.h"
#include "core/state/downloads.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/service_addresses.h"
#include "core/state/version_ids.h"
#include "core/state/wall_clock.h"

namespace network {
namespace {

// Matched exactly and with case, which is why one id is listed in two spellings.
constexpr std::string_view kAprilIds[] = {
    "26w14a",         "25w14craftmine",       "24w14potato",          "23w13a_or_b",
    "22w13oneblockatatime", "22w13oneBlockAtATime", "20w14infinite", "3D Shareware v1.34",
    "1.RV-Pre1",      "15w14a",               "2.0",
};

// The order of the tests decides the group. The April list comes first, so "15w14a" is "april"
// whatever its type says. The type is compared as JSON, so a null or non-string type matches
// nothing and the id decides.
std::string group_of(const std::string& id, const nlohmann::json& type) {
  if (std::find(std::begin(kAprilIds), std::end(kAprilIds), id) != std::end(kAprilIds)) return "april";
  if (type == "old_alpha" || type == "old_beta") return "legacy";
  if (type == "release") return "release";
  // Reached only for types other than the old ones and "release". The markers are lower case, so
  // the id is lowered first: "1.14 Pre-Release 1" contains "pre" and becomes "preview", while
  // "23w45a" contains no marker and stays "snapshot".
  const std::string lower = ascii::lower(id);
  for (std::string_view marker : {"pre", "-rc", "experimental"})
    if (lower.find(marker) != std::string::npos) return "preview";
  return "snapshot";
}

// Lets an entry keep its key with a null value when the manifest leaves the member out, so readers
// find the same keys on each entry.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  if (auto it = object.find(key); it != object.end()) return *it;
  return nullptr;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(wall_clock::seconds());
}

}  // namespace

std::string manifest_url() {
  return "https://" + std::string(services::kGameMetadataHost) + "/mc/game/version_manifest_v2.json";
}

std::filesystem::path version_cache_file(const std::filesystem::path& data_dir) {
  return data_dir / "catalog" / "versions.json";
}

// Fails only when the manifest as a whole has the wrong shape. A single malformed entry is
// skipped, so one bad element does not cost the caller the list.
Result<nlohmann::json> version_list_from(const nlohmann::json& manifest, std::int64_t fetched) {
  if (!manifest.is_object()) return fail(std::string(kInvalidCatalog));
  auto listed = manifest.find("versions");
  if (listed == manifest.end() || !listed->is_array()) return fail(std::string(kInvalidCatalog));

  nlohmann::json entries = nlohmann::json::array();
  // The cap counts raw manifest elements, so skipped ones use it up too.
  const std::size_t considered = std::min(listed->size(), kMaxManifestEntries);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& element = (*listed)[i];
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !minecraft::valid_version_id(id->get_ref<const std::string&>()))
      continue;
    auto type = member_or_null(element, "type");
    entries.push_back({{"id", *id},
                       {"type", type},
                       {"release_time", member_or_null(element, "releaseTime")},
                       {"group", group_of(id->get<std::string>(), type)}});
  }

  // Both stay null unless the manifest gives a string, so a damaged "latest" does not fail the
  // conversion.
  nlohmann::json latest_release = nullptr;
  nlohmann::json latest_snapshot = nullptr;
  if (auto latest = manifest.find("latest"); latest != manifest.end() && latest->is_object()) {
    if (auto it = latest->find("release"); it != latest->end() && it->is_string()) latest_release = *it;
    if (auto it = latest->find("snapshot"); it != latest->end() && it->is_string()) latest_snapshot = *it;
  }
  return nlohmann::json{{"schema", 2},
                        {"fetched", fetched},
                        {"latest", latest_release},
                        {"latest_snapshot", latest_snapshot},
                        {"versions", std::move(entries)}};
}

// Seed entries carry an id alone, without type, group or release time, and "seed" marks the list
// as built in.
nlohmann::json seed_version_list() {
  nlohmann::json versions = nlohmann::json::array();
  for (std::string_view id : {"1.21.1", "1.20.1", "1.18.2", "1.16.5", "1.12.2", "1.8.9"})
    versions.push_back({{"id", id}});
  return {{"latest", "1.21.1"}, {"seed", true}, {"versions", std::move(versions)}};
}

boost::asio::awaitable<Result<nlohmann::json>> fetch_version_list(http_transport::Client client,
                                                                  std::filesystem::path data_dir) {
  Result<nlohmann::json> manifest = co_await get_json(client, manifest_url());
  if (!manifest) co_return manifest;
  KS_CO_TRY_ASSIGN(nlohmann::json list, version_list_from(*manifest, now_seconds()));
  // Object members are kept in ascending byte order, as the file requires.
  std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto target = version_cache_file(data_dir);
  // Captures by reference: target and text live in the coroutine frame, which stays alive while
  // the write is awaited.
  auto write = [&target, &text] { return model::atomic_write(target, text); };
  Result<void> written = co_await runtime::blocking(std::move(write));
  // A failed write fails the whole call, although the list itself was built.
  if (!written) co_return fail(std::move(written).error());
  co_return list;
}

nlohmann::json cached_version_list(const std::filesystem::path& data_dir) {
  std::ifstream in(version_cache_file(data_dir), std::ios::binary);
  if (!in) return seed_version_list();
  // One byte more than the limit is requested, so a file that is too large shows itself by filling
  // the buffer, without its size being queried first.
  std::string text(kMaxVersionCacheBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file ends the read with eof and fail set, which is the normal case; only bad() means a
  // real read error.
  if (in.bad()) return seed_version_list();
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxVersionCacheBytes) return seed_version_list();
  auto parsed = parse_document(text);
  return parsed ? std::move(*parsed) : seed_version_list();
}

boost::asio::awaitable<Result<nlohmann::json>> versions(AppState& state) {
  KS_CO_TRY_ASSIGN(auto client, http_transport::state_client(state.http_client()));
  co_return co_await fetch_version_list(client, state.data_dir());
}

Result<nlohmann::json> versions_cached(AppState& state) { return cached_version_list(state.data_dir()); }

}  // namespace network
