#pragma once
// ZIP and JAR files written at test time with libzip, entries deflated as
// the build tools write them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes `path` (and its missing folders) holding `entries`.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries);

// The bytes of such a file.
std::string zip_bytes(const ZipEntries& entries);

}  // namespace test_support
