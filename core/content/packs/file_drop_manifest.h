#pragma once
// What a modpack says about itself, checked before anything is downloaded:
// the manifest at the root of a pack archive, the target path of each of its
// files, the pack's display name, link files that only hold a pack's address,
// and the hosts pack files may come from. Nothing here touches the network
// or writes a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace worlds::world_import {
class Archive;
}

namespace content::packs {

// One file of a pack, as the manifest lists it.
struct PackFile {
  std::string path;
  std::string sha1;
  std::string sha512;
  std::vector<std::string> downloads;
  std::uint64_t file_size = 0;
  std::string client = "required";  // "required", "optional" or "unsupported"
};

struct Manifest {
  std::string name;
  std::string minecraft;
  std::string loader;           // "vanilla", "forge", "neoforge", "fabric" or "quilt"
  std::vector<PackFile> files;  // server-only files left out
  std::optional<std::string> loader_version;
  std::string version;  // the pack's own version ("versionId"), cleaned; empty when it names none
};

inline constexpr std::string_view kDefaultPackName = "导入的整合包";

inline constexpr std::uint64_t kMaxPackFiles = 10'000;
inline constexpr std::uint64_t kMaxPackFileSize = 536'870'912;
inline constexpr std::uint64_t kMaxPackTotalSize = 17'179'869'184;
inline constexpr std::size_t kMaxLinkFileSize = 65'536;

// The hosts pack files and pack links may be fetched from, compared exactly.
std::span<const std::string_view> pack_hosts();

// The manifest at the root of a pack archive, read and parsed as JSON;
// nothing when the archive has none.
Result<std::optional<json::value>> pack_json(const worlds::world_import::Archive& archive);

Result<Manifest> parse_manifest(const json::value& manifest);

// Ok when `path` is a safe target path below an instance's game folder.
Result<void> pack_path(std::string_view path);

// The name shown for a pack: no control or path characters, at most 48
// characters, never empty.
std::string nice_name(std::string_view text);

// The address held by a link file: an Internet shortcut, a property list
// (XML or binary) or plain text. The address must pass pack_url().
Result<std::string> address(const std::filesystem::path& link_file);

// Ok when `url` is an https address on one of pack_hosts().
Result<void> pack_url(std::string_view url);

}  // namespace content::packs
