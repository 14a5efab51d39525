// The extraction rules for one stored entry name, with every mode and flag
// the central directory can give.
#include <filesystem>

#include "core/worlds/world_import_archive.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  worlds::world_import::Entry entry;
  entry.encrypted = data[0] & 1;
  entry.unix_mode_known = data[0] & 2;
  entry.unix_mode = static_cast<std::uint32_t>(data[1]) << 12 | data[2];
  entry.name = std::string(fuzz::text(data + 3, size - 3));
  // A name that passes stays below the folder it is extracted into.
  auto name = worlds::world_import::entry_name(entry);
  if (!name) return 0;
  std::filesystem::path below = std::filesystem::path(*name).lexically_normal();
  if (below.is_absolute() || below.empty() || *below.begin() == "..") std::abort();
  return 0;
}
