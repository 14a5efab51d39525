/*
 * Turns a 32-byte secret and a fingerprint into the keys of the cloud backup, and signs, seals,
 * opens and makes archive passwords with them. Loading asks the store's cache first and makes a
 * secret under a file lock only when creation is allowed and nothing is stored; from_secret then
 * computes the id. The other operations derive their key again on each call, under a label for
 * their purpose. Sealing and opening have to agree on label and id, since both enter the
 * authenticated data.
 */
#include "core/services/backup/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/folders.h"
#include "core/base/strict_json.h"
#include "core/process/hardware_probes.h"
#include "core/state/secrets.h"
#include "platform/app_support_dir.h"
#include "platform/file_descriptor.h"
#include "platform/file_lock.h"

namespace services::backup {
namespace {

// These labels are the HKDF info that separates the derived keys. Another text gives another key,
// so data sealed or signed under the old one would no longer match.
constexpr std::string_view kSignLabel = "sign-v1";
constexpr std::string_view kManifestLabel = "manifest-v1";
constexpr std::string_view kFileLabelPrefix = "file-v1:";
constexpr std::string_view kIdTextPrefix = "vantlock-id-v1\n";
constexpr std::string_view kAadPrefix = "vantlock-manifest-v1:";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kManifestTooLarge = "存档文件过多，清单超过云端可恢复的大小";

std::string_view as_text(const crypto::Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Input shorter than the key leaves the remaining bytes zero and longer input is cut, so a caller
// that needs an exact length checks it first, as decode_secret does.
crypto::Key as_key(std::string_view bytes) {
  crypto::Key key{};
  std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
  return key;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xcc is split into
  // 12 and 12 and written as "cc".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tells damage from a wrong length. An odd count or a character that is no hexadecimal digit is
// damage; 62 good digits give 31 bytes and the length error. An empty text skips the loop and gets
// the length error too.
Result<crypto::Key> decode_secret(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string(kSecretDamaged));
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return fail(std::string(kSecretDamaged));
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  if (bytes.size() != 32) return fail(std::string(kSecretLengthInvalid));
  return as_key(bytes);
}

// The text that ties a ciphertext to its place: id X and label "l" give
// "vantlock-manifest-v1:X:l". It is not stored with the sealed text, so opening has to rebuild the
// same bytes or authentication fails.
std::string aad(std::string_view id, std::string_view label) {
  std::string out(kAadPrefix);
  out.append(id).append(":").append(label);
  return out;
}

// Held while a secret is created, so that two processes of this user never
// both find it missing and both store one.
class CreationLock {
 public:
  static Result<CreationLock> take(const std::filesystem::path& file) {
    if (auto made = base::create_folders(file.parent_path(), 0700); !made)
      return fail(std::string(kSecretLockFailed));
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. The descriptor moves into the
    // returned object, which owns it for as long as the lock is needed.
    platform::FileDescriptor fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || platform::wait_for_whole_file(fd.get()))
      return fail(std::string(kSecretLockFailed));
    return CreationLock(std::move(fd));
  }

 private:
  explicit CreationLock(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
  platform::FileDescriptor fd_;
};

// The secret of a keychain that had none a moment ago: asked again under the
// lock, since another process may have stored one since the cache looked,
// and only then made and stored. An item found now is used, never replaced.
Result<crypto::Key> create_secret(state::SecretStore& secrets, const std::string& item,
                                  const std::filesystem::path& lock_file) {
  // A named local, so the lock lasts until the function returns. Released before set_secret, it
  // would let a second creator still find nothing and store its own.
  KS_TRY_ASSIGN(CreationLock lock, CreationLock::take(lock_file));
  if (secrets.secret_exists(item)) {
    auto fresh = secrets.read_secret_fresh(item);
    if (!fresh) return fail(std::string(kKeychainLocked));
    if (*fresh) return decode_secret(**fresh);
    // Gone again between the two questions: still never store over a
    // possible item.
    return fail(std::string(kKeychainLocked));
  }
  std::optional<std::string> random = crypto::random_bytes(32);
  if (!random) return fail(std::string(kSecretRandomFailed));
  // Stored before it is returned: if the store fails, the caller gets an error and not an identity
  // whose secret was never kept.
  KS_TRY(secrets.set_secret(item, hex(*random)));
  return as_key(*random);
}

}  // namespace

std::string secret_item(std::string_view fingerprint) {
  return "backup-master-" + std::string(fingerprint);
}

crypto::Key derive(const crypto::Key& secret, std::string_view fingerprint,
                   std::string_view label) {
  // HKDF-SHA256 to 32 bytes fails only when OpenSSL itself is broken.
  std::optional<std::string> key = crypto::hkdf_sha256(fingerprint, as_text(secret), label, 32);
  return key ? as_key(*key) : crypto::Key{};
}

Result<std::filesystem::path> secret_creation_lock() {
  std::optional<std::filesystem::path> folder = platform::application_support_dir();
  if (!folder) return fail(std::string(kSecretLockFailed));
  return *folder / "kestrove" / "backup-secret.lock";
}

Result<Identity> Identity::load(bool create) {
  return load(create, IdentitySources{});
}

Result<Identity> Identity::load(bool create, const IdentitySources& sources) {
  // The fingerprint comes first because the name of the keychain item is built from it.
  KS_TRY_ASSIGN(std::string fingerprint,
                sources.fingerprint ? sources.fingerprint() : process::fingerprint());
  state::SecretStore& secrets = sources.secrets ? *sources.secrets : state::secrets();
  const std::string item = secret_item(fingerprint);

  // Two layers: a failed result means the keychain could not be read, an empty optional means
  // there is no item. The first ends here even with `create`, so an unreadable keychain is never
  // taken for a missing secret.
  auto stored = secrets.read_secret_cached(item);
  if (!stored) return fail(std::string(kKeychainLocked));
  crypto::Key secret{};
  if (*stored) {
    // A stored value that does not decode fails here whatever `create` says; creation is reached
    // only from the other branch.
    KS_TRY_ASSIGN(secret, decode_secret(**stored));
  } else {
    if (!create) return fail(std::string(kNotEnrolled));
    std::filesystem::path lock = sources.creation_lock;
    if (lock.empty()) {
      KS_TRY_ASSIGN(lock, secret_creation_lock());
    }
    KS_TRY_ASSIGN(secret, create_secret(secrets, item, lock));
  }
  return from_secret(secret, std::move(fingerprint));
}

Result<Identity> Identity::from_secret(const crypto::Key& secret, std::string fingerprint) {
  Identity identity;
  identity.secret = secret;
  identity.fingerprint = std::move(fingerprint);
  // Secret and fingerprint must already be set, since pair() derives the seed from both.
  std::optional<std::string> public_key = crypto::ed25519_public(identity.pair().seed);
  if (!public_key) return fail(std::string(kKeyInvalid));
  // The id is the SHA-256 of three lines: the prefix, the fingerprint and the public key in
  // base64. The public key depends on the secret, so a change of either input gives another id.
  std::string id_text(kIdTextPrefix);
  id_text.append(identity.fingerprint).append("\n").append(base::encode(*public_key));
  identity.id = base::sha256_hex(id_text);
  return identity;
}

KeyPair Identity::pair() const {
  KeyPair pair;
  pair.seed = derive(secret, fingerprint, kSignLabel);
  pair.public_key = crypto::ed25519_public(pair.seed).value_or(std::string());
  return pair;
}

std::string Identity::sign(std::string_view text) const {
  return base::encode(crypto::ed25519_sign(pair().seed, text).value_or(std::string()));
}

Result<std::string> Identity::seal_text(std::string_view label, std::string_view plaintext) const {
  const crypto::Key key = derive(secret, fingerprint, kManifestLabel);
  // Drawn anew for each call, because GCM must not use a nonce twice under one key and the derived
  // key is the same each time. Sealing the same text twice therefore gives different results.
  std::optional<std::string> nonce = crypto::random_bytes(kNonceBytes);
  if (!nonce) return fail(std::string(kNonceFailed));
  crypto::GcmFailure failure{};
  auto sealed = crypto::gcm_encrypt(key, *nonce, aad(id, label), plaintext, failure);
  if (!sealed)
    return fail(
        std::string(failure == crypto::GcmFailure::setup ? kCipherSetupFailed : kEncryptFailed));
  // The layout is nonce, ciphertext, tag; unseal_json cuts it apart by the same lengths.
  return base::encode(*nonce + sealed->ciphertext + sealed->tag);
}

Result<std::string> Identity::seal(std::string_view label, const json::value& value) const {
  return seal_text(label, json::compact(value));
}

Result<std::string> Identity::seal(std::string_view label, const Manifest& manifest) const {
  // GCM adds no padding, so the sealed size is known before encrypting: 2,999,972 bytes of JSON
  // and 28 of nonce and tag make exactly 3,000,000 and pass, one byte more is refused.
  const std::string plaintext = json::compact_ordered(to_value(manifest));
  // Opening refuses a text that decodes to more than this, so a larger
  // manifest could be stored but never restored.
  if (plaintext.size() + kNonceBytes + kTagBytes > kSealedMaxBytes)
    return fail(std::string(kManifestTooLarge));
  return seal_text(label, plaintext);
}

Result<json::value> Identity::unseal_json(std::string_view label, std::string_view sealed) const {
  std::optional<std::string> bytes = base::decode(sealed);
  if (!bytes) return fail(std::string(kSealedEncoding));
  if (bytes->size() < kSealedMinBytes || bytes->size() > kSealedMaxBytes)
    return fail(std::string(kSealedSize));
  const crypto::Key key = derive(secret, fingerprint, kManifestLabel);
  // The size check above keeps the subtractions below from wrapping. With 28 bytes the ciphertext
  // is empty; 31 bytes are cut into 12, 3 and 16.
  const std::string_view all(*bytes);
  crypto::GcmFailure failure{};
  auto plaintext =
      crypto::gcm_decrypt(key, all.substr(0, kNonceBytes), aad(id, label),
                          all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes),
                          all.substr(all.size() - kTagBytes), failure);
  if (!plaintext)
    return fail(std::string(failure == crypto::GcmFailure::setup ? kKeyInvalid : kDecryptFailed));
  auto value = base::parse(*plaintext);
  if (!value) return fail(std::string(kManifestInvalid));
  return std::move(*value);
}

Result<Manifest> Identity::unseal(std::string_view label, std::string_view sealed) const {
  KS_TRY_ASSIGN(json::value value, unseal_json(label, sealed));
  return read_manifest(value);
}

// Depends on nothing but secret, fingerprint and name, so a password can be computed again when a
// file is restored and need not be stored.
std::string Identity::password(std::string_view name) const {
  std::string label(kFileLabelPrefix);
  label.append(name);
  return hex(as_text(derive(secret, fingerprint, label)));
}

}  // namespace services::backup
