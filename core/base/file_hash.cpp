/*
 * Streams a file through an OpenSSL SHA-1 context in blocks, so memory use does not grow with the
 * file, and returns the digest as hexadecimal text.
 */
#include "core/base/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/file_descriptor.h"

namespace base {
namespace {
constexpr std::size_t kBlock = 65'536;
// Lets `unique_ptr` free the context on the early error returns too.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
}  // namespace

std::string hex_digest(const unsigned char* digest, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

// An empty file is no error: the first read gives 0 and the digest of no bytes is returned.
Result<std::string> file_hash(const std::filesystem::path& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(last_os_error());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
    return fail(os_error_text(ENOMEM));
  std::vector<unsigned char> block(kBlock);
  while (true) {
    ssize_t got =
        platform::retry_on_eintr([&] { return ::read(file.get(), block.data(), block.size()); });
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    // A read may fill less than the block, so just the `got` bytes are hashed; the rest is left
    // from earlier reads.
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_digest(digest, length);
}

}  // namespace base
