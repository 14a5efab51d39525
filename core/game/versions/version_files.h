#pragma once
// Version files: resolving a version id through its parents and patches into
// one document, and the libraries that document asks for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/version_ids.h"
#include "platform/platform_identity.h"

namespace game::versions {

inline constexpr std::string_view kVersionIdInvalid = "版本 ID 不合法。";
inline constexpr std::string_view kInheritanceTooDeep = "版本继承层数过多。";
inline constexpr std::string_view kVersionMetadataMissing =
    "缺少版本 {} 的元数据。请在原启动器补全。";
inline constexpr std::string_view kVersionMetadataTooLarge = "版本元数据过大。";
inline constexpr std::string_view kVersionMetadataCorrupt = "版本元数据损坏";
inline constexpr std::string_view kTooManyPatches = "版本补丁数量过多。";
inline constexpr std::string_view kNestedPatches =
    "这个整合包使用嵌套补丁，请先在原启动器导出完整版本。";
inline constexpr std::string_view kJarIdInvalid = "版本的核心 JAR 标识不合法。";
inline constexpr std::string_view kSeveralVersionFiles =
    "版本「{}」有多个 {} 文件，无法确定核心文件，请在原启动器补全版本信息。";
inline constexpr std::string_view kVersionStructureInvalid = "版本结构无效";
inline constexpr std::string_view kNoLibraryList = "版本缺少依赖列表";
inline constexpr std::string_view kLibraryUrlMissing = "依赖地址缺失";
inline constexpr std::string_view kLibraryCoordinateInvalid = "依赖坐标错误。";
inline constexpr std::string_view kNativeUrlMissing = "原生依赖地址缺失";

// Coordinate-only libraries come from the game's own library host.
inline constexpr std::string_view kOfficialLibraryBase = "https://libraries.minecraft.net/";

inline constexpr unsigned kMaxInheritanceDepth = 8;
inline constexpr std::size_t kMaxPatches = 64;
inline constexpr std::uintmax_t kMaxVersionFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxGuessedEntries = 257;

// One file to fetch and verify.
struct FileSpec {
  std::string url;
  // Absolute, under a content root. Kept as text: a path object also holds
  // a list of its components, which for the thousands of assets of a
  // version would be most of the memory of their records.
  std::string path;
  std::optional<std::string> sha1;
  // The size the version data claims, 0 when it names none: only for
  // progress, so no part of what the file is.
  std::uint64_t size = 0;
  bool operator==(const FileSpec& other) const {
    return url == other.url && path == other.path && sha1 == other.sha1;
  }
};

// The version's file of kind "json" or "jar": "versions/<id>/<id>.<kind>", or
// the one file of that kind in the version folder when that name is missing.
Result<std::filesystem::path> version_file(const std::filesystem::path& root, std::string_view id,
                                           std::string_view kind);

struct ResolvedVersion {
  json::value document;
  std::string jar_id;
};

// The version merged with its inheritsFrom parents and its patches, keeping
// the libraries whose rules allow them on `system`.
Result<ResolvedVersion> resolve_version(
    const std::filesystem::path& root, std::string_view id, unsigned depth = 0,
    const platform::PlatformIdentity& system = platform::this_platform());

// Merges `fragment` over `target`. Libraries are filtered by their rules and
// replace same-key entries; argument lists are appended; other members
// replace whole values.
Result<void> merge_version(json::value& target, const json::value& fragment, bool patch_mode,
                           const platform::PlatformIdentity& system = platform::this_platform());

struct LibrarySet {
  std::vector<FileSpec> files;
  std::vector<std::filesystem::path> class_path;
  std::vector<std::filesystem::path> natives;
};

// The files, class path and native jars of the libraries that apply on
// `system`, native jars by the classifier the system's `natives` member names.
Result<LibrarySet> libraries(const std::filesystem::path& root, const json::value& document,
                             const platform::PlatformIdentity& system = platform::this_platform());

}  // namespace game::versions
