#pragma once
// What the background checker learned about an instance's mods: one cache
// file per instance under "cache/mod-updates", read by the mod list and the
// one-click update, written only by the checker.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/content/catalog/inventory.h"

namespace content::updates {

using content::catalog::LocalMod;
using content::catalog::Update;

inline constexpr std::uintmax_t kMaxCacheBytes = 4'194'304;

struct Cache {
  std::uint64_t checked_at = 0;
  std::vector<LocalMod> rows;
};

std::filesystem::path path(const std::filesystem::path& data_dir, std::string_view instance_id);
// The instance's cache; empty when missing, too large or not wholly readable.
Cache read(const std::filesystem::path& data_dir, std::string_view instance_id);
// The compact file text.
std::string serialise(const Cache& cache);
Result<void> write(const std::filesystem::path& data_dir, std::string_view instance_id,
                   const Cache& cache);

// The first row for this file in this state, if any.
const LocalMod* row_of(const Cache& cache, std::string_view file, std::string_view stamp);

}  // namespace content::updates
