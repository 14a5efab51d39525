/*
 * Stores the mod rows and check time of one instance as JSON and reads them back. The file name is
 * the SHA-1 of the instance id, so characters in the id cannot alter the directory, and reading
 * and writing agree on the place. Reading is all or nothing: a file that fails at any step counts
 * as an empty cache.
 */
#include "core/content/updates/update_cache.h"

#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"

namespace fs = std::filesystem;

namespace content::updates {

fs::path path(const fs::path& data_dir, std::string_view instance_id) {
  return data_dir / "cache" / "mod-updates" / (base::sha1_hex(instance_id) + ".json");
}

Cache read(const fs::path& data_dir, std::string_view instance_id) {
  // A file of exactly the cap is already too large.
  auto bytes = base::read_file_up_to(path(data_dir, instance_id), kMaxCacheBytes - 1);
  if (!bytes || !*bytes) return {};
  auto value = base::parse(**bytes);
  if (!value || !value->is_object()) return {};
  const json::value* checked = json::member(*value, "checked_at");
  const json::array* rows = json::array_member(*value, "rows");
  auto checked_at = checked ? json::as_uint(*checked) : std::nullopt;
  if (!checked_at || !rows) return {};
  Cache cache{*checked_at, {}};
  for (const json::value& row : *rows) {
    auto mod = content::catalog::local_mod_from(row);
    // One bad row also discards the good rows before it, so a caller does not get a partial list.
    if (!mod) return {};
    cache.rows.push_back(std::move(*mod));
  }
  return cache;
}

std::string serialise(const Cache& cache) {
  return json::compact_ordered(json::object{{"checked_at", cache.checked_at},
                                            {"rows", content::catalog::to_json(cache.rows)}});
}

Result<void> write(const fs::path& data_dir, std::string_view instance_id, const Cache& cache) {
  return base::atomic_write(path(data_dir, instance_id), serialise(cache));
}

// The pointer leads into cache.rows and dangles once that vector grows or is destroyed.
const LocalMod* row_of(const Cache& cache, std::string_view file, std::string_view stamp) {
  for (const LocalMod& row : cache.rows)
    if (row.file == file && row.stamp == stamp) return &row;
  return nullptr;
}

}  // namespace content::updates
