#pragma once
// The signing key of the local skin server: one 2048-bit RSA key per data
// directory, made on first use and kept as PEM with mode 0600; the public
// key as PEM text and SHA-1 with RSA (PKCS #1 v1.5) signatures over it.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace accounts {

inline constexpr std::string_view kKeyGenerationFailed = "本机皮肤签名密钥生成失败";
inline constexpr std::string_view kPublicKeyUnreadable = "无法读取皮肤签名公钥";
inline constexpr std::string_view kSigningFailed = "皮肤签名失败";

struct Signed {
  std::string public_key;  // PEM, as the openssl tool prints it
  std::string signature;   // base64
};

// Makes the key file when it is missing (an existing one is used as it is,
// whatever it holds), and signs `message` with it.
Result<Signed> sign_with_local_key(const std::filesystem::path& key_path, std::string_view message);

}  // namespace accounts
