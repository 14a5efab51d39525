#include "core/content/icons/data_url.h"

#include <openssl/evp.h>

namespace icons {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += base64(bytes);
  return url;
}

}  // namespace icons
