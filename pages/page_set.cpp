/*
 * Looks up embedded bytes by path; a missing file and an empty one give the same empty view.
 */
#include "pages/page_set.h"

namespace pages {

std::string_view page_file(std::string_view path) {
  const platform::EmbeddedFile* file = platform::find_embedded(page_set(), path);
  return file ? file->bytes : std::string_view();
}

}  // namespace pages
