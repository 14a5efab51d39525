/*
 * Compares the primitives with published test vectors, and the hand-built PBKDF2 also with
 * OpenSSL's own function. Small helpers turn hexadecimal text into bytes, keys and back, so
 * vectors can be written as they are printed. Signature and GCM tests go on to feed altered input
 * and expect a refusal.
 */
#include "core/services/backup/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace services::backup::crypto {
namespace {

// Reads two digits per byte; a lone last digit is ignored, so "abc" gives the single byte ab.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Looping over unsigned char keeps bytes from 0x80 up non-negative, as the shift and the table
  // index need.
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Both ends are included: range(0x00, 0x0c) has 13 bytes. The int counter lets a range end at
// 0xff, where a char counter would wrap or turn negative.
std::string range(int from, int to) {
  std::string out;
  for (int c = from; c <= to; ++c) out.push_back(static_cast<char>(c));
  return out;
}

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Expects 64 hexadecimal digits, since the copy always reads 32 bytes from the decoded text.
Key key_of(std::string_view hex_text) {
  Key key{};
  std::string bytes = unhex(hex_text);
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

TEST(BackupCrypto, Pbkdf2GivesTheRfc6070VectorsAndOpenSslsBytes) {
  // The 25-byte case needs a second output block. The last case gives explicit string lengths so
  // that the embedded zero bytes stay part of password and salt.
  struct Vector {
    std::string password, salt;
    unsigned rounds;
    std::size_t length;
    std::string_view hex;
  } vectors[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.password);
    EXPECT_EQ(hex(*pbkdf2_hmac_sha1(v.password, v.salt, v.rounds, v.length)), v.hex);
  }
  // Keys of every length around SHA-1's block (hashed first above it), and
  // outputs ending inside, at and past a digest, as OpenSSL makes them.
  for (std::size_t key_bytes : {0, 1, 63, 64, 65, 200})
    for (std::size_t length : {1, 20, 21, 66, 400}) {
      SCOPED_TRACE(std::to_string(key_bytes) + " " + std::to_string(length));
      // The salt is the 16 bytes 01 to 10 in hexadecimal, the same for each combination.
      const std::string password(key_bytes, 'k'), salt = range(1, 16);
      std::string expected(length, '\0');
      // OpenSSL's result is the reference. Its 1000 rounds run the fast loop 999 times for each
      // output block, so an error in the prepared padding would show.
      ASSERT_EQ(
          PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                                 static_cast<int>(salt.size()), 1000, static_cast<int>(length),
                                 reinterpret_cast<unsigned char*>(expected.data())),
          1);
      EXPECT_EQ(pbkdf2_hmac_sha1(password, salt, 1000, length), expected);
    }
  EXPECT_FALSE(pbkdf2_hmac_sha1("p", "s", 1, 0));
  // One past the limit; the loop above has shown that 400 itself is accepted.
  EXPECT_FALSE(pbkdf2_hmac_sha1("p", "s", 1, 401));
  EXPECT_FALSE(pbkdf2_hmac_sha1("p", "s", 0, 20));
}

TEST(BackupCrypto, HkdfGivesTheRfc5869Vectors) {
  // The output lengths cross SHA-256's 32-byte digest: 42 takes two expand steps and 82 takes
  // three. The second case has a salt of 80 bytes, longer than a hash block, and the third leaves
  // salt and info empty.
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  } cases[] = {
      {std::string(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "9"
       "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(*okm), c.okm);
  }
}

TEST(BackupCrypto, Ed25519GivesTheRfc8032Vectors) {
  // The first message is empty and the second is the single byte 72. Exact signatures can be
  // expected because Ed25519 uses no randomness when signing.
  struct Case {
    std::string_view seed, public_key, message, signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b4"
       "6bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const Key seed = key_of(c.seed);
    auto public_key = ed25519_public(seed);
    auto signature = ed25519_sign(seed, unhex(c.message));
    ASSERT_TRUE(public_key && signature);
    EXPECT_EQ(hex(*public_key), c.public_key);
    EXPECT_EQ(hex(*signature), c.signature);
    EXPECT_TRUE(ed25519_verify(*public_key, unhex(c.message), *signature));
    // The same key and signature with another message must fail, so a verifier that accepted
    // everything would not pass.
    EXPECT_FALSE(ed25519_verify(*public_key, "other", *signature));
  }
}

TEST(BackupCrypto, GcmGivesTheKnownVectorWithAssociatedDataAndRefusesAnyChange) {
  const Key key = key_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The text is 60 bytes, not a multiple of the 16-byte cipher block, so the partial last block is
  // covered as well.
  const std::string plaintext = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b5"
      "25b16aedf5aa0de657ba637b39");
  GcmFailure failure{};
  auto sealed = gcm_encrypt(key, nonce, aad, plaintext, failure);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      hex(sealed->ciphertext),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662");
  EXPECT_EQ(hex(sealed->tag), "76fc6ece0f4e1768cddf8853bb2d551b");

  EXPECT_EQ(gcm_decrypt(key, nonce, aad, sealed->ciphertext, sealed->tag, failure), plaintext);
  std::string changed = sealed->ciphertext;
  // Flips one bit of the ciphertext while the tag stays as it was.
  changed[5] ^= 1;
  EXPECT_FALSE(gcm_decrypt(key, nonce, aad, changed, sealed->tag, failure));
  EXPECT_EQ(failure, GcmFailure::crypt);
  // The associated data is not part of the ciphertext, yet one extra byte must still make the tag
  // fail.
  EXPECT_FALSE(gcm_decrypt(key, nonce, aad + "x", sealed->ciphertext, sealed->tag, failure));
  // The tag has its proper length, so the refusal is reported as crypt and not as setup.
  EXPECT_EQ(failure, GcmFailure::crypt);
}

}  // namespace
}  // namespace services::backup::crypto
