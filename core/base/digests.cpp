/*
 * Hashes a byte string in one OpenSSL call and spells the digest in hexadecimal, the algorithm
 * chosen by the public function.
 */
#include "core/base/digests.h"

#include <openssl/evp.h>

namespace base {
namespace {

std::string hex_digest(std::string_view bytes, const EVP_MD* algorithm) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, algorithm, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0x0A becomes "0a" and keeps its leading zero.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  return hex_digest(bytes, EVP_sha1());
}
std::string sha256_hex(std::string_view bytes) {
  return hex_digest(bytes, EVP_sha256());
}

}  // namespace base
