/*
 * Decides whether an update package was signed by the holder of a given minisign key for a given
 * version. verify_package decodes the key and signature files into fixed-size parts, matches their
 * key ids, checks the package signature, then the global signature, and only then reads the
 * version from the trusted comment. Each failure gives the same refusal, so the caller does not
 * learn which step failed.
 */
#include "core/services/update/minisign.h"

#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/utf8.h"

namespace services::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  std::string algorithm;  // "Ed": the bytes, "ED": their BLAKE2b-512 digest
  std::string key_id;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The lines of a text file; a final line end is optional, "\r" before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the decoded file has to outlive them; both readers copy
  // out what they keep.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decoded_file(std::string_view base64_text) {
  return base::decode(base::utf8::trim(base64_text));
}

std::optional<PublicKey> read_key(std::string_view base64_file) {
  auto file = decoded_file(base64_file);
  if (!file) return std::nullopt;
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  auto bytes = base::decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the fixed size keeps the substr calls
  // below in range.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return std::nullopt;
  return PublicKey{bytes->substr(2, 8), bytes->substr(10, 32)};
}

std::optional<Signature> read_signature(std::string_view base64_file) {
  auto file = decoded_file(base64_file);
  if (!file) return std::nullopt;
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto signed_part = base::decode(lines[1]);
  auto global = base::decode(lines[3]);
  // 2 + 8 + 64 = 74 bytes for the package signature with its header, and 64 for the global one.
  if (!signed_part || signed_part->size() != 74 || !global || global->size() != 64)
    return std::nullopt;
  Signature out{signed_part->substr(0, 2), signed_part->substr(2, 8), signed_part->substr(10, 64),
                std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
  if (out.algorithm != "Ed" && out.algorithm != "ED") return std::nullopt;
  return out;
}

bool verified(std::string_view signature, std::string_view message, std::string_view key) {
  // libsodium takes no length for the signature or the key and reads 64 and 32 bytes, so both must
  // come from the readers above, which check their sizes.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Whether the trusted comment holds the field "version:<version>"; fields are
// separated by tabs or spaces, as minisign writes its own.
bool binds_version(std::string_view comment, std::string_view version) {
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    if (const std::string_view field = comment.substr(0, end);
        field.starts_with("version:") && field.substr(8) == version)
      return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Result<void> verify_package(std::string_view public_key, std::string_view signature,
                            std::string_view package, std::string_view version) {
  const auto refused = [] { return fail(std::string(kSignatureRefused)); };
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return refused();
  auto key = read_key(public_key);
  auto sig = read_signature(signature);
  if (!key || !sig || sig->key_id != key->key_id) return refused();
  if (sig->algorithm == "ED") {
    // crypto_generichash without a key is BLAKE2b, and BYTES_MAX gives the 64-byte digest that
    // "ED" signs in place of the package.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    if (!verified(sig->signature,
                  std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                  key->key))
      return refused();
  } else if (!verified(sig->signature, package, key->key)) {
    return refused();
  }
  // Covers the 64 signature bytes followed by the comment without its prefix. It has to pass
  // before the comment's version counts, since the package signature says nothing about the
  // comment.
  if (!verified(sig->global_signature, sig->signature + sig->trusted_comment, key->key))
    return refused();
  if (!binds_version(sig->trusted_comment, version)) return refused();
  return {};
}

}  // namespace services::update
