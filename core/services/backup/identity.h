#pragma once
// The device identity of the cloud backup: a 32-byte secret in the keychain
// and the machine's fingerprint, and every key derived from the two on
// demand (the signing pair, the key that seals manifests and previews, one
// archive password per stored file). Nothing derived is ever kept.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/services/backup/crypto.h"
#include "core/services/backup/manifest.h"

namespace state {
class SecretStore;
}

namespace services::backup {

inline constexpr std::string_view kKeychainLocked =
    "无法访问本机钥匙串，请解锁或允许访问；不会替换已有备份密钥。";
inline constexpr std::string_view kNotEnrolled =
    "本机尚未登记云备份，或设备密钥已丢失。其他电脑不能恢复此设备的存档。";
inline constexpr std::string_view kSecretRandomFailed = "无法生成备份密钥";
inline constexpr std::string_view kSecretDamaged = "本机备份密钥损坏";
inline constexpr std::string_view kSecretLengthInvalid = "本机备份密钥长度无效";
inline constexpr std::string_view kSecretLockFailed = "无法锁定本机备份密钥，请稍后重试";
inline constexpr std::string_view kCipherSetupFailed = "无法创建加密器";
inline constexpr std::string_view kNonceFailed = "无法生成随机数";
inline constexpr std::string_view kEncryptFailed = "存档清单加密失败";
inline constexpr std::string_view kSealedEncoding = "存档清单编码错误";
inline constexpr std::string_view kSealedSize = "存档清单大小无效";
inline constexpr std::string_view kKeyInvalid = "密钥无效";
inline constexpr std::string_view kDecryptFailed = "此存档无法在当前设备解密，或清单已损坏";

// Decoded sizes a sealed text may have to be opened: nonce and tag around
// the plaintext.
inline constexpr std::size_t kSealedMinBytes = 28;
inline constexpr std::size_t kSealedMaxBytes = 3'000'000;

// The keychain item of the secret: "backup-master-" and the fingerprint.
std::string secret_item(std::string_view fingerprint);

// HKDF-SHA256: the fingerprint's bytes as salt, the secret as input keying
// material, the label as info; 32 bytes.
crypto::Key derive(const crypto::Key& secret, std::string_view fingerprint, std::string_view label);

// Where loading finds the fingerprint and the secret; the machine's and the
// process's keychain by default.
struct IdentitySources {
  std::function<Result<std::string>()> fingerprint;  // process::fingerprint when empty
  state::SecretStore* secrets = nullptr;             // state::secrets() when null
  // The per-user lock file that keeps two processes from both creating the
  // secret; secret_creation_lock() when empty.
  std::filesystem::path creation_lock;
};

// The user's lock file for creating the secret.
Result<std::filesystem::path> secret_creation_lock();

struct KeyPair {
  crypto::Key seed;
  std::string public_key;  // 32 bytes
};

struct Identity {
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::string id;           // 64 lower-case hexadecimal digits
  crypto::Key secret{};

  // Reads the secret, or, with `create`, makes it when the keychain has
  // none. An item that exists is never replaced, whatever it holds.
  static Result<Identity> load(bool create);
  static Result<Identity> load(bool create, const IdentitySources& sources);

  // The identity of a known secret and fingerprint.
  static Result<Identity> from_secret(const crypto::Key& secret, std::string fingerprint);

  KeyPair pair() const;
  // The Ed25519 signature of the text's bytes, standard base64 (88 characters).
  std::string sign(std::string_view text) const;

  // The value as compact JSON (members in ascending key order; a manifest
  // in its own order) under AES-256-GCM, tied to this device and `label`.
  Result<std::string> seal(std::string_view label, const json::value& value) const;
  Result<std::string> seal(std::string_view label, const Manifest& manifest) const;
  Result<json::value> unseal_json(std::string_view label, std::string_view sealed) const;
  Result<Manifest> unseal(std::string_view label, std::string_view sealed) const;

  // The archive password of one stored file: 64 lower-case hexadecimal digits.
  std::string password(std::string_view name) const;

 private:
  Result<std::string> seal_text(std::string_view label, std::string_view plaintext) const;
};

}  // namespace services::backup
