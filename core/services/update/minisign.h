#pragma once
// The check of an update package against its minisign signature: the
// signature file's four lines, the key id, the package signature (over the
// bytes, or over their BLAKE2b-512 digest), the global signature over the
// signature and its trusted comment, and the version the trusted comment
// binds the package to.

#include <string_view>

#include "core/base/result.h"

namespace services::update {

inline constexpr std::string_view kSignatureRefused =
    "更新包校验失败，已阻止安装。请联系发行方重新发布更新包。";

// `public_key` is the base64 of a whole minisign public-key file, `signature`
// the base64 of a whole ".minisig" file; `version` the release the package
// must have been signed for ("version:<v>" in the trusted comment).
Result<void> verify_package(std::string_view public_key, std::string_view signature,
                            std::string_view package, std::string_view version);

}  // namespace services::update
