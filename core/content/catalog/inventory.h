#pragma once
// What an instance has installed, one record per file: mod JARs with the ids,
// names and version their loader metadata gives, packs by name, each with a
// change stamp. A per-instance cache keeps records other code has enriched
// (SHA-1, catalogue ids, update, icon) for as long as a file keeps its name
// and stamp; the inventory reads it and never writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/content/folders/jar_archive.h"

namespace state {
class AppState;
}

namespace content::catalog {

inline constexpr std::string_view kUnknownContentKind = "未知内容类型";
inline constexpr std::size_t kMaxModEntries = 1024;
inline constexpr std::size_t kMaxPackEntries = 2000;
inline constexpr std::uint64_t kMaxInventoryFileBytes = 536'870'912;
inline constexpr std::uint64_t kMaxMetadataEntryBytes = 131'072;
inline constexpr std::uint64_t kMaxCacheFileBytes = 2'097'152;

struct Update {
  std::string version_id;
  std::string project_id;
  std::string name;
  bool operator==(const Update&) const = default;
};

struct LocalMod {
  std::string file;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  bool enabled = true;
  std::string version;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string sha1;
  std::string stamp;
  std::optional<Update> update;
  std::optional<std::string> icon_url;
  bool operator==(const LocalMod&) const = default;
};

// The record with its keys in their fixed order.
json::value to_json(const LocalMod& mod);
json::value to_json(const std::vector<LocalMod>& mods);
// A record read from JSON; nothing when a required member is missing or a
// member has the wrong type.
std::optional<LocalMod> local_mod_from(const json::value& value);

// The size and modification time of a file, as one text.
std::string stamp(std::uintmax_t size, std::int64_t seconds, std::int64_t nanoseconds);

// The instance's mod JARs, sorted by file name.
Result<std::vector<LocalMod>> inventory(state::AppState& state, std::string_view instance_id);
// "mods", "resources" or "shaders".
Result<std::vector<LocalMod>> inventory_kind(state::AppState& state, std::string_view instance_id,
                                             std::string_view kind);

// The cache key of an instance's content of a kind.
std::string cache_key(std::string_view instance_id, std::string_view kind);
std::filesystem::path cache_path(const std::filesystem::path& data_dir, std::string_view key);
// The cached records; empty when the file is missing, too large or not
// wholly readable.
std::vector<LocalMod> read_cache(const std::filesystem::path& data_dir, std::string_view key);
Result<void> save_cache(const std::filesystem::path& data_dir, std::string_view key,
                        const std::vector<LocalMod>& mods);

// What one mod JAR's loader metadata says: its ids, names and version (the
// file name and stamp stay empty). Nothing is said of a JAR that cannot be read.
LocalMod jar_metadata(const std::filesystem::path& path);

// The command forms.
Result<json::value> mod_catalog_inventory(state::AppState& state, std::string id);
Result<json::value> content_catalog_inventory(state::AppState& state, std::string id,
                                              std::string kind);

}  // namespace content::catalog
