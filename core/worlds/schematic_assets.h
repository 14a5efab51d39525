#pragma once
// The game's block assets as one instance sees them: its enabled resource
// packs, the client jar and its mod jars, searched in that order, with
// bounded reads, a memory of paths found nowhere, a few open archives kept
// for reuse and the block models loaded so far.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace worlds::world_import {
class Archive;
}

namespace worlds::schematics {

inline constexpr std::string_view kAssetsOverBudget =
    "游戏资源超过 32 MB 读取预算，请使用简易模型。";
inline constexpr std::string_view kAssetKnownMissing = "游戏资源不存在";
inline constexpr std::string_view kAssetsOverflow = "游戏资源超过预览内存限制";
inline constexpr std::string_view kAssetMissing = "缺少游戏资源：{}";
inline constexpr std::string_view kModelJsonInvalid = "游戏模型 JSON 无效";
inline constexpr std::string_view kLocationInvalid = "游戏模型资源名称无效。";
inline constexpr std::string_view kModelChainTooLong = "游戏模型继承循环或层数过多";
inline constexpr std::string_view kTooManyModels = "游戏模型数量超过预览限制";
inline constexpr std::string_view kBuiltinModel = "该方块使用游戏内动态渲染器";
inline constexpr std::string_view kTooManyModelTextures = "游戏模型材质过多";
inline constexpr std::string_view kTooManyElements = "单个方块模型超过 128 个部件";

inline constexpr std::uint64_t kReadBudget = 33'554'432;  // 32 MiB a job
inline constexpr std::size_t kJsonLimit = 1'048'576;
inline constexpr std::size_t kMaxRememberedMisses = 8'192;
inline constexpr std::size_t kMaxOpenArchives = 4;
inline constexpr std::size_t kMaxModels = 4'096;
inline constexpr std::size_t kMaxModelChain = 16;
inline constexpr std::size_t kMaxResourcePacks = 8;
inline constexpr std::size_t kMaxModJars = 64;
inline constexpr std::uint64_t kMaxArchiveBytes = 805'306'368;  // 768 MiB

// One block model with what it inherits: both parts are shared with the
// children that take them over unchanged.
struct Model {
  std::shared_ptr<const std::map<std::string, std::string>> textures;
  std::shared_ptr<const json::array> elements;
};

// "assets/<namespace>/<kind>/<path>.<extension>" for a resource location
// ("minecraft:" when it names no namespace).
Result<std::string> location(std::string_view resource, std::string_view kind,
                             std::string_view extension);

class Assets {
 public:
  // Sources only; nothing is opened or read until the first asset is asked
  // for. The jar is searched after the resource packs and before the mods.
  static Assets for_instance(const std::filesystem::path& game_folder,
                             const std::filesystem::path& client_jar);

  Assets(Assets&&) noexcept;
  Assets& operator=(Assets&&) noexcept;
  ~Assets();

  // The first source's copy of the file, at most `limit` bytes.
  Result<std::string> read(std::string_view asset_path, std::size_t limit);
  Result<json::value> json(std::string_view asset_path);
  // `chain` holds the names whose loading led here (their parents are being
  // resolved), outermost first.
  Result<Model> model(const std::string& name, std::vector<std::string>& chain);

  const std::vector<std::filesystem::path>& sources() const { return sources_; }
  std::uint64_t total() const { return total_; }

 private:
  Assets() = default;
  struct OpenArchive;

  Result<std::optional<std::string>> read_from_archive(const std::filesystem::path& source,
                                                       std::string_view asset_path,
                                                       std::size_t limit);

  std::vector<std::filesystem::path> sources_;
  // Least recently used at the front.
  std::deque<std::unique_ptr<OpenArchive>> archives_;
  // Archives that cannot be used (too large, not a ZIP), never retried.
  std::set<std::filesystem::path> refused_;
  std::unordered_set<std::string> missing_;
  std::unordered_map<std::string, Model> models_;
  std::uint64_t total_ = 0;
};

}  // namespace worlds::schematics
