#pragma once
// Entries of an opened outside ZIP looked up by their exact stored name and
// read with a cap, whatever sizes the archive claims.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/worlds/world_import_archive.h"

namespace content::packs {

// The index of the entry stored under exactly `name`.
std::optional<std::uint64_t> find_entry(const worlds::world_import::Archive& archive,
                                        std::string_view name);

// At most `cap` bytes of the entry; a failed read gives the reader's text.
Result<std::string> read_entry_bytes(const worlds::world_import::Archive& archive,
                                     std::uint64_t index, std::uint64_t cap);

}  // namespace content::packs
