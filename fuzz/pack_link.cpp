// Link files that hold a pack's address: an Internet shortcut, an XML or a
// binary property list, or plain text. The address found must be one the
// pack rules allow.
#include "core/content/packs/binary_property_list.h"
#include "core/content/packs/file_drop_manifest.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  (void)content::packs::binary_property_list_text(text, "URL");
  const std::filesystem::path path = fuzz::scratch() / "pack.url";
  fuzz::write(path, text);
  if (auto found = content::packs::address(path))
    if (!content::packs::pack_url(*found)) std::abort();
  return 0;
}
