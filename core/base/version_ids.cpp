/*
 * Applies the whole-id checks first, then scans byte by byte for control and reserved characters.
 */
#include "core/base/version_ids.h"

#include "core/base/utf8.h"

namespace base {

bool valid_version_id(std::string_view id) {
  if (id.size() > kMaxVersionIdBytes) return false;
  if (base::utf8::trim(id).empty()) return false;
  if (id == "." || id == "..") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < id.size()) {
      auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    // Bytes of multi-byte characters are all 0x80 or above, so they can't match this ASCII set and
    // names in other scripts pass.
    if (std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace base
