/*
 * Turns the game's published version manifest into a smaller list, with a group for each entry,
 * and keeps it as a JSON file in the data folder. A fetch downloads the manifest, reduces it,
 * writes the file and only then answers the list, so a caller that gets a list knows the file was
 * written too. Reading back needs no network: it answers the file's parsed content, or a short
 * built-in list when the file is missing, too large or not valid JSON.
 */
#include "core/net/version_list.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/version_ids.h"
#include "core/base/wall_clock.h"
#include "core/net/downloads.h"
#include "core/net/service_addresses.h"

namespace net {
namespace {

// Compared byte for byte, case included, so the two spellings of one id each need an entry.
constexpr std::string_view kAprilIds[] = {
    "26w14a",
    "25w14craftmine",
    "24w14potato",
    "23w13a_or_b",
    "22w13oneblockatatime",
    "22w13oneBlockAtATime",
    "20w14infinite",
    "3D Shareware v1.34",
    "1.RV-Pre1",
    "15w14a",
    "2.0",
};

// The order of the tests decides: the fixed ids win over the type, so "24w14potato" is april even
// when typed as a release, and the type release wins over the markers, so a release named
// "1.0-prestige" is not taken for a preview because of its "pre".
std::string group_of(std::string_view id, const json::value& value) {
  if (std::find(std::begin(kAprilIds), std::end(kAprilIds), id) != std::end(kAprilIds))
    return "april";
  const std::string_view type = json::as_text(value).value_or("");
  if (type == "old_alpha" || type == "old_beta") return "legacy";
  if (type == "release") return "release";
  const std::string lower = base::lower(id);
  for (std::string_view marker : {"pre", "-rc", "experimental"})
    if (lower.find(marker) != std::string::npos) return "preview";
  return "snapshot";
}

// A missing member becomes null, so the key is still written to the entry.
json::value member_or_null(const json::value& object, std::string_view key) {
  if (const json::value* found = json::member(object, key)) return *found;
  return nullptr;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(base::seconds());
}

}  // namespace

std::string manifest_url() {
  return "https://" + std::string(net::kGameMetadataHost) + "/mc/game/version_manifest_v2.json";
}

std::filesystem::path version_cache_file(const std::filesystem::path& data_dir) {
  return data_dir / "catalog" / "versions.json";
}

Result<json::value> version_list_from(const json::value& manifest, std::int64_t fetched) {
  const json::array* listed = json::array_member(manifest, "versions");
  if (!listed) return fail(std::string(kInvalidCatalog));

  json::array entries;
  // The cap counts elements looked at, not entries kept: with 3500 elements of which the first 10
  // are invalid, 2990 remain.
  const std::size_t considered = std::min(listed->size(), kMaxManifestEntries);
  for (std::size_t i = 0; i < considered; ++i) {
    const json::value& element = (*listed)[i];
    const std::optional<std::string_view> id = json::text_member(element, "id");
    if (!id || !base::valid_version_id(*id)) continue;
    json::value type = member_or_null(element, "type");
    // Must come before the entry is built, which moves type away.
    std::string group = group_of(*id, type);
    entries.push_back(json::value{{"id", *id},
                                  {"type", std::move(type)},
                                  {"release_time", member_or_null(element, "releaseTime")},
                                  {"group", std::move(group)}});
  }

  json::value latest_release = nullptr;
  json::value latest_snapshot = nullptr;
  if (const json::value* latest = json::member(manifest, "latest")) {
    if (const json::string* release = json::string_member(*latest, "release"))
      latest_release = *release;
    if (const json::string* snapshot = json::string_member(*latest, "snapshot"))
      latest_snapshot = *snapshot;
  }
  return json::value{{"schema", 2},
                     {"fetched", fetched},
                     {"latest", std::move(latest_release)},
                     {"latest_snapshot", std::move(latest_snapshot)},
                     {"versions", std::move(entries)}};
}

std::span<const std::string_view> seed_version_ids() {
  static constexpr std::string_view kIds[] = {"1.21.1", "1.20.1", "1.18.2",
                                              "1.16.5", "1.12.2", "1.8.9"};
  return kIds;
}

json::value seed_version_list() {
  json::array versions;
  for (std::string_view id : seed_version_ids()) versions.push_back(json::object{{"id", id}});
  return {
      {"latest", seed_version_ids().front()}, {"seed", true}, {"versions", std::move(versions)}};
}

boost::asio::awaitable<Result<json::value>> fetch_version_list(net::Client client,
                                                               std::filesystem::path data_dir) {
  Result<json::value> manifest = co_await get_json(client, manifest_url());
  if (!manifest) co_return manifest;
  KS_CO_TRY_ASSIGN(json::value list, version_list_from(*manifest, now_seconds()));
  // Object members are kept in ascending byte order, as the file requires.
  std::string text = json::compact(list);
  auto target = version_cache_file(data_dir);
  // Holds references, so target and text must outlive the awaited write; both live in the
  // coroutine's frame.
  auto write = [&target, &text] { return base::atomic_write(target, text); };
  Result<void> written = co_await base::blocking(std::move(write));
  if (!written) co_return fail(std::move(written).error());
  co_return list;
}

json::value cached_version_list(const std::filesystem::path& data_dir) {
  std::ifstream in(version_cache_file(data_dir), std::ios::binary);
  if (!in) return seed_version_list();
  // One byte more than the cap, so that a file over it can be told from one exactly at it without
  // reading the rest.
  std::string text(kMaxVersionCacheBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends in eof and fail, which is normal here; only bad means a
  // read error.
  if (in.bad()) return seed_version_list();
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxVersionCacheBytes) return seed_version_list();
  auto parsed = parse_document(text);
  return parsed ? std::move(*parsed) : seed_version_list();
}

}  // namespace net
