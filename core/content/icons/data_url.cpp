/*
 * Converts between bytes and padded base64 with OpenSSL's block functions and builds data URLs
 * from the encoder. Decoding checks the length and alphabet itself before OpenSSL sees the text.
 */
#include "core/content/icons/data_url.h"

#include <openssl/evp.h>

namespace icons {

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8. The NUL
  // that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("=="))
    padding = 2;
  else if (text.ends_with("="))
    padding = 1;
  // Checked here because EVP_DecodeBlock tolerates surrounding whitespace, which this function
  // must refuse. A padding sign before the end fails as well.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (!plain) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" yields 3, and dropping 1 leaves "AB".
  out.resize(static_cast<std::size_t>(written) - padding);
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
