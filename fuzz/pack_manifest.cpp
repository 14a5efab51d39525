// A modpack manifest as the pack archive carries it: read as JSON the
// tolerant way, then checked member by member, every target path included.
#include "core/base/strict_json.h"
#include "core/content/packs/file_drop_manifest.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  (void)content::packs::nice_name(text);
  (void)content::packs::pack_path(text);
  auto parsed = base::parse_tolerant(text);
  if (!parsed) return 0;
  if (auto manifest = content::packs::parse_manifest(*parsed))
    for (const content::packs::PackFile& file : manifest->files)
      if (!content::packs::pack_path(file.path)) std::abort();
  return 0;
}
