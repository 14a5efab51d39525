/*
 * Joins the MIME type, unchecked, and the base64 of the bytes into one string.
 */
#include "core/base/data_url.h"

#include "core/base/base64.h"

namespace base {

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += base::encode(bytes);
  return url;
}

}  // namespace base
