/*
 * Signs a message with an RSA key kept in a file and returns the public key as PEM text beside the
 * base64 signature. A call first makes sure the directory exists and, when nothing is at the path,
 * generates a key and writes it there. The key is then read back from disk in either case, so a
 * fresh key passes the same parsing and type check as an old one. Failures travel back as Result
 * values, and the owning pointers free the OpenSSL objects on early returns too.
 */
#include "core/accounts/skin_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <memory>

#include "core/accounts/skin_files.h"
#include "core/base/base64.h"
#include "core/base/paths.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

constexpr std::size_t kKeyFileCap = 65'536;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The pointer OpenSSL hands out belongs to the BIO, so the text is copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A new key as the unencrypted PKCS #8 PEM that `openssl genrsa` prints.
Result<std::string> generate_key() {
  Key key(EVP_RSA_gen(2048));
  Bio out(BIO_new(BIO_s_mem()));
  if (!key || !out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(std::string(kKeyGenerationFailed));
  return bio_text(out.get());
}

Result<Key> read_key(const fs::path& key_path) {
  FileRead read = read_capped(key_path, kKeyFileCap);
  if (!read.ok()) return fail(std::string(kPublicKeyUnreadable));
  // This BIO reads straight from the buffer without copying it, so `read` has to outlive `in`.
  Bio in(BIO_new_mem_buf(read.bytes.data(), static_cast<int>(read.bytes.size())));
  if (!in) return fail(std::string(kPublicKeyUnreadable));
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  // A key of another kind, such as EC, can parse as PEM too; it is refused here because sign_sha1
  // sets RSA padding.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return fail(std::string(kPublicKeyUnreadable));
  return key;
}

Result<std::string> public_pem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1)
    return fail(std::string(kPublicKeyUnreadable));
  return bio_text(out.get());
}

Result<std::string> sign_sha1(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* settings = nullptr;
  std::size_t length = 0;
  // The context owns `settings`, so it is not freed separately. With a null buffer EVP_DigestSign
  // only reports the room needed, 256 bytes for a 2048-bit key; the second call writes the
  // signature.
  if (!context || EVP_DigestSignInit(context.get(), &settings, EVP_sha1(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail(std::string(kSigningFailed));
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail(std::string(kSigningFailed));
  signature.resize(length);
  return signature;
}

}  // namespace

Result<Signed> sign_with_local_key(const fs::path& key_path, std::string_view message) {
  std::error_code error;
  fs::create_directories(key_path.parent_path(), error);
  if (error) return fail(base::fs_error_text(error));
  struct stat info {};
  // lstat looks at the entry itself, so a dangling symbolic link counts as present and no key is
  // generated.
  if (::lstat(key_path.c_str(), &info) != 0) {
    KS_TRY_ASSIGN(std::string pem, generate_key());
    KS_TRY(base::atomic_write(key_path, pem));
  }
  KS_TRY_ASSIGN(Key key, read_key(key_path));
  Signed result;
  KS_TRY_ASSIGN(result.public_key, public_pem(key.get()));
  KS_TRY_ASSIGN(std::string signature, sign_sha1(key.get(), message));
  result.signature = base::encode(signature);
  return result;
}

}  // namespace accounts
