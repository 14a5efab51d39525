#pragma once
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace base {

// The SHA-1 of a file as 40 lower-case hexadecimal digits. Blocks: callers
// run it on the blocking pool.
Result<std::string> file_hash(const std::filesystem::path& path);

// The digest of an OpenSSL SHA-1 context as 40 lower-case hexadecimal digits.
std::string hex_digest(const unsigned char* digest, std::size_t length);

}  // namespace base
