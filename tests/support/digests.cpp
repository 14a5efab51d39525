/*
 * Computes digests with OpenSSL's one-shot EVP_Digest and writes them as lowercase hex, the public
 * functions differing only in the algorithm they pass to hex_of().
 */
#include "tests/support/digests.h"

#include <openssl/evp.h>

namespace test_support {
namespace {

std::string hex_of(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first: byte 0x4f becomes 4 and then f.
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  return hex_of(bytes, EVP_sha1());
}
std::string sha256_hex(std::string_view bytes) {
  return hex_of(bytes, EVP_sha256());
}
std::string sha512_hex(std::string_view bytes) {
  return hex_of(bytes, EVP_sha512());
}

}  // namespace test_support
