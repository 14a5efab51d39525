// An outside ZIP as world import, drops and pack extraction open it: our own
// end-record checks, then every entry's name against the extraction rules.
#include "core/worlds/world_import_archive.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::scratch() / "outside.zip";
  fuzz::write(path, fuzz::text(data, size));
  auto archive = worlds::world_import::archive(path);
  if (!archive) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(archive->entry_count(), 4096);
  for (std::uint64_t index = 0; index < count; ++index)
    if (auto entry = worlds::world_import::read_entry(*archive, index))
      (void)worlds::world_import::entry_name(*entry);
  return 0;
}
