/*
 * Hashes a fixed prefix and the name with MD5, so equal names, case included, give equal ids.
 */
#include "core/base/offline_uuid.h"

#include <openssl/evp.h>

#include <array>

namespace base {

std::string offline_uuid(std::string_view player_name) {
  std::string input = "OfflinePlayer:";
  input += player_name;
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr);
  // Sets version 3, then the variant bits 10: 0xAB becomes 0x3B here, 0xFF becomes 0xBF below.
  digest[6] = (digest[6] & 0x0F) | 0x30;
  digest[8] = (digest[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace base
