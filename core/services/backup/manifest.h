#pragma once
// The sealed description of one snapshot and of each file it stores.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace services::backup {

inline constexpr std::string_view kManifestInvalid = "存档清单格式无效";

struct FileRecord {
  std::string path;  // relative to the world folder, "/" between parts
  std::uint64_t size = 0;
  std::string sha256;  // of the content, hexadecimal
  std::string object;  // the encrypted archive's name on the service
  std::uint64_t encrypted_size = 0;
  bool operator==(const FileRecord&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string world;
  std::string instance;
  std::uint64_t created = 0;  // seconds since the Unix epoch
  std::vector<FileRecord> files;
  std::uint64_t skipped = 0;
  bool operator==(const Manifest&) const = default;
};

// The records as objects with their members in the records' own order
// (version, world, instance, created, files, skipped; path, size, sha256,
// object, encrypted_size), for compact_ordered.
json::value to_value(const FileRecord& record);
json::value to_value(const Manifest& manifest);

// Every member required and of its type; members not listed are ignored. A
// member given twice never gets here: the strict reader refuses it. Any
// fault gives kManifestInvalid.
Result<Manifest> read_manifest(const json::value& value);

}  // namespace services::backup
