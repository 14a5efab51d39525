#pragma once
// The few primitives the backup's keys and sealed texts are made of, all on
// OpenSSL's EVP interface: HKDF-SHA256, Ed25519 from a raw seed,
// AES-256-GCM and the system's random source.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace services::backup::crypto {

using Key = std::array<unsigned char, 32>;

// RFC 5869 with SHA-256: `salt` and `ikm` into the extract step, `info` into
// the expand step, `length` bytes out. Nothing when OpenSSL refuses.
std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                       std::string_view info, std::size_t length);

// The 32-byte public key of the Ed25519 pair made from `seed` (RFC 8032).
std::optional<std::string> ed25519_public(const Key& seed);
// The 64-byte signature of `message` by the pair made from `seed`.
std::optional<std::string> ed25519_sign(const Key& seed, std::string_view message);
// Whether `signature` is a valid signature of `message` by `public_key`.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// RFC 8018 PBKDF2 with HMAC-SHA1, `length` bytes out. Every object's keys
// come from it, so each round is one SHA-1 block on the key's precomputed
// pads instead of a full HMAC set-up. Nothing when `length` is 0 or above
// 400, or `rounds` is 0.
std::optional<std::string> pbkdf2_hmac_sha1(std::string_view password, std::string_view salt,
                                            unsigned rounds, std::size_t length);

// `count` bytes from the system's random source.
std::optional<std::string> random_bytes(std::size_t count);

enum class GcmFailure { setup, crypt };

struct GcmSealed {
  std::string ciphertext;  // as long as the plaintext
  std::string tag;         // 16 bytes
};

// AES-256-GCM with a 12-byte nonce and the whole of `aad` as associated data.
std::optional<GcmSealed> gcm_encrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext, GcmFailure& failure);
// The plaintext, or nothing when the tag does not verify (`failure` crypt) or
// the cipher cannot be set up (`failure` setup).
std::optional<std::string> gcm_decrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                       std::string_view ciphertext, std::string_view tag,
                                       GcmFailure& failure);

}  // namespace services::backup::crypto
