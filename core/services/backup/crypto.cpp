/*
 * Wraps OpenSSL for key derivation, Ed25519 signatures, AES-256-GCM and random bytes, reporting
 * failure by an empty result or false. OpenSSL's EVP objects sit in owning pointers, so an early
 * return frees them. Both GCM directions share one context set-up and one data pass, and differ in
 * when the tag is read or set. PBKDF2 instead works on raw SHA-1 states: it hashes the two HMAC
 * pads once, then starts the later hashes from copies of those states.
 */
#include "core/services/backup/crypto.h"

// The one-block SHA-1 step is OpenSSL's low-level interface, kept in 3.x
// behind its deprecation mark; it is what makes a PBKDF2 round one block.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace services::backup::crypto {
namespace {

// Takes the OpenSSL free function as a template argument, so the pointer types below carry no
// extra state and cannot be paired with the wrong function at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNonceBytes = 12;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The result is null when OpenSSL refuses the seed, so callers test it before use.
Pkey private_key(const Key& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// A context ready for AES-256-GCM with `key` and `nonce` in the given direction.
CipherCtx gcm_context(const Key& key, std::string_view nonce, bool encrypt) {
  // Refused here because the nonce is later passed as a bare pointer, from which OpenSSL reads
  // kNonceBytes bytes whatever the view's size.
  if (nonce.size() != kNonceBytes) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the cipher is chosen first, then the nonce length is set for it, and only
  // then are key and nonce loaded.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1)
    return {};
  return ctx;
}

// Feeds `aad` and then `input` through the context; the output as long as the input.
bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad, std::string_view input,
           std::string& output) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int written = 0;
  // A null output pointer tells OpenSSL that the bytes are associated data, authenticated but not
  // encrypted. They have to go in before the text itself.
  if (!aad.empty() && update(ctx, nullptr, &written, bytes(aad), static_cast<int>(aad.size())) != 1)
    return false;
  output.assign(input.size(), '\0');
  // The associated data also set this count, so it is cleared; otherwise an empty input would be
  // compared with the wrong length.
  written = 0;
  if (!input.empty() && update(ctx, reinterpret_cast<unsigned char*>(output.data()), &written,
                               bytes(input), static_cast<int>(input.size())) != 1)
    return false;
  // GCM works as a stream cipher and holds no partial block back, so one update must yield the
  // whole length.
  return static_cast<std::size_t>(written) == input.size();
}

}  // namespace

std::optional<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                       std::string_view info, std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array, since the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1)
    return std::nullopt;
  return out;
}

std::optional<std::string> ed25519_public(const Key& seed) {
  Pkey key = private_key(seed);
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the comparison
  // afterwards.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) !=
          1 ||
      size != out.size())
    return std::nullopt;
  return out;
}

std::optional<std::string> ed25519_sign(const Key& seed, std::string_view message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. It also signs a message in a single
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  std::string out(64, '\0');
  std::size_t size = out.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, bytes(message),
                     message.size()) != 1 ||
      size != out.size())
    return std::nullopt;
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  // The sizes are settled before OpenSSL sees the raw pointers, so malformed input is simply an
  // invalid signature.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL may return 0 or a negative value on failure, so only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

std::optional<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 skips the random source and gives an empty string, not a failure.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::nullopt;
  return out;
}

std::optional<GcmSealed> gcm_encrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext, GcmFailure& failure) {
  CipherCtx ctx = gcm_context(key, nonce, true);
  if (!ctx) {
    failure = GcmFailure::setup;
    return std::nullopt;
  }
  // Set ahead of the work so that each later return reports it. It stays set on success too, so
  // `failure` has a meaning only when nothing is returned.
  failure = GcmFailure::crypt;
  GcmSealed sealed;
  if (!crypt(ctx.get(), true, aad, plaintext, sealed.ciphertext)) return std::nullopt;
  int written = 0;
  unsigned char rest[16];
  // The final step completes the tag and should release no further bytes; the tag can be read only
  // after it.
  if (EVP_EncryptFinal_ex(ctx.get(), rest, &written) != 1 || written != 0) return std::nullopt;
  sealed.tag.assign(kTagBytes, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.tag.data()) != 1)
    return std::nullopt;
  return sealed;
}

std::optional<std::string> gcm_decrypt(const Key& key, std::string_view nonce, std::string_view aad,
                                       std::string_view ciphertext, std::string_view tag,
                                       GcmFailure& failure) {
  CipherCtx ctx = gcm_context(key, nonce, false);
  // A tag of the wrong length counts as a set-up failure, before any ciphertext is processed.
  if (!ctx || tag.size() != kTagBytes) {
    failure = GcmFailure::setup;
    return std::nullopt;
  }
  failure = GcmFailure::crypt;
  std::string plaintext;
  if (!crypt(ctx.get(), false, aad, ciphertext, plaintext)) return std::nullopt;
  // The control call takes a non-const pointer, so it gets a copy of the caller's view.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag_copy.data()) != 1)
    return std::nullopt;
  int written = 0;
  unsigned char rest[16];
  // This is where the tag is checked. The plaintext is already decrypted by now but
  // unauthenticated, so it must not leave the function before this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), rest, &written) != 1 || written != 0) return std::nullopt;
  return plaintext;
}

namespace {

constexpr std::size_t kSha1Block = 64, kSha1Bytes = 20;

// Writes the five state words in big-endian order, as SHA-1 defines its digest: 0x67452301 becomes
// 67 45 23 01 on any machine.
void sha1_words_out(const SHA_CTX& state, unsigned char* out) {
  const SHA_LONG words[] = {state.h0, state.h1, state.h2, state.h3, state.h4};
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t b = 0; b < 4; ++b)
      out[4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
}

// One SHA-1 block of a 20-byte message after the one block of `pad`: the
// HMAC half of a PBKDF2 round, ending padded as SHA-1 pads 84 bytes.
void finish_after_pad(const SHA_CTX& pad, unsigned char (&block)[kSha1Block], unsigned char* out) {
  // Works on a copy, so the same pad state serves every round.
  SHA_CTX state = pad;
  // Runs the bare compression step, which neither counts bytes nor adds padding; the block must
  // therefore arrive already padded.
  SHA1_Transform(&state, block);
  sha1_words_out(state, out);
}

}  // namespace

std::optional<std::string> pbkdf2_hmac_sha1(std::string_view password, std::string_view salt,
                                            unsigned rounds, std::size_t length) {
  // The upper limit is 20 digests of 20 bytes, 400 in all.
  if (length == 0 || length > 20 * kSha1Bytes || rounds == 0) return std::nullopt;
  // The zero fill is HMAC's own padding for keys shorter than a block. A 64-byte password is used
  // as it is, while one of 65 bytes is replaced by its 20-byte digest.
  unsigned char key[kSha1Block] = {};
  if (password.size() > kSha1Block)
    SHA1(bytes(password), password.size(), key);
  else
    std::memcpy(key, password.data(), password.size());
  SHA_CTX inner, outer;
  unsigned char pad[kSha1Block];
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = key[i] ^ 0x36;
  SHA1_Init(&inner);
  // The pad fills exactly one block, so it is compressed at once and nothing stays buffered. That
  // is what lets finish_after_pad continue from the state words alone.
  SHA1_Update(&inner, pad, sizeof pad);
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = key[i] ^ 0x5c;
  SHA1_Init(&outer);
  SHA1_Update(&outer, pad, sizeof pad);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);

  // The block every later round hashes: a 20-byte digest, then SHA-1's
  // padding for a message of one pad block and those 20 bytes.
  unsigned char block[kSha1Block] = {};
  block[kSha1Bytes] = 0x80;
  // The message length in bits: (64 + 20) * 8 is 672, or 0x2a0, so the big-endian length field
  // ends in 02 a0.
  constexpr std::uint64_t kBits = (kSha1Block + kSha1Bytes) * 8;
  for (std::size_t b = 0; b < 8; ++b)
    block[kSha1Block - 1 - b] = static_cast<unsigned char>(kBits >> (8 * b));

  std::string out;
  out.reserve(length);
  // Each pass makes one 20-byte output block, and the block number, starting at 1, is hashed after
  // the salt. For a length of 25, the second pass supplies the last 5 bytes.
  for (std::uint32_t index = 1; out.size() < length; ++index) {
    unsigned char u[kSha1Bytes], sum[kSha1Bytes];
    const unsigned char count[4] = {
        static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
        static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    // The first round uses the ordinary update and final calls, because salt and counter can have
    // a length that the fixed block does not fit.
    SHA_CTX first = inner;
    SHA1_Update(&first, salt.data(), salt.size());
    SHA1_Update(&first, count, sizeof count);
    SHA1_Final(u, &first);
    SHA_CTX second = outer;
    SHA1_Update(&second, u, sizeof u);
    SHA1_Final(u, &second);
    std::memcpy(sum, u, sizeof u);
    // Round one is already in `sum`, so counting starts at 1 and a single round skips the loop.
    for (unsigned round = 1; round < rounds; ++round) {
      // Overwrites only the first 20 bytes, leaving the padding behind them in place for both
      // halves of the round.
      std::memcpy(block, u, sizeof u);
      finish_after_pad(inner, block, u);
      std::memcpy(block, u, sizeof u);
      finish_after_pad(outer, block, u);
      for (std::size_t i = 0; i < kSha1Bytes; ++i) sum[i] ^= u[i];
    }
    out.append(reinterpret_cast<const char*>(sum), std::min(kSha1Bytes, length - out.size()));
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(sum, sizeof sum);
  }
  // The block still holds the last digest, and the two states are derived from the password and
  // could stand in for it.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return out;
}

}  // namespace services::backup::crypto
