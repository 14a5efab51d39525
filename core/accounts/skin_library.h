#pragma once
// The skin library: up to 100 named skins in "skins/library", the index
// "skins/library.json" naming them and recording which offline account
// wears which, and the operations that read, check, change and show it.
// Nothing is cached: every call works on the files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts::skin_library {

inline constexpr std::size_t kMaxSkins = 100;
inline constexpr std::size_t kMaxFileBytes = 1'048'576;
inline constexpr std::string_view kIdInvalid = "皮肤记录无效，请重新打开皮肤管理。";
inline constexpr std::string_view kCannotReadPrefix = "无法读取皮肤文件：";
inline constexpr std::string_view kNotPlainFile = "请选择不超过 1 MB 的 PNG 皮肤文件。";
inline constexpr std::string_view kIndexDamaged = "皮肤库记录损坏，原皮肤文件已保留。";
inline constexpr std::string_view kVersionOrCount = "皮肤库版本或数量无效。";
inline constexpr std::string_view kNameInvalid = "皮肤名称须为 1–40 个字，不能包含换行。";
inline constexpr std::string_view kModelInvalid = "请选择经典或纤细模型。";
inline constexpr std::string_view kDuplicate = "皮肤库包含重复记录。";
inline constexpr std::string_view kStaleAssignment = "皮肤库包含失效的账号关联。";
inline constexpr std::string_view kLibraryFull = "最多保存 100 款皮肤，请先移除不再使用的皮肤。";
inline constexpr std::string_view kAccountsUnreadable = "读取玩家账号失败";
inline constexpr std::string_view kAccountRemoved = "账号已移除，请重新选择。";
inline constexpr std::string_view kManagedElsewhere =
    "此账号的皮肤由认证服务管理，请前往对应皮肤站修改。";
inline constexpr std::string_view kLegacyName = "旧版皮肤";
inline constexpr std::string_view kLegacySource = "从旧版本保留";

struct Skin {
  std::string id;
  std::string name;
  std::string model;
  std::string source;
  std::uint64_t created_at = 0;
  bool operator==(const Skin&) const = default;
};

struct Library {
  std::uint8_t schema_version = 1;
  std::vector<Skin> skins;
  std::map<std::string, std::string> assignments;  // account id -> skin id
  bool operator==(const Library&) const = default;
};

std::filesystem::path index_path(const std::filesystem::path& data_dir);
Result<std::filesystem::path> image_path(const std::filesystem::path& data_dir,
                                         std::string_view id);
Result<std::filesystem::path> image_path(state::AppState& state, std::string_view id);
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::string> name(std::string_view proposed);
Result<std::string> model(std::string_view proposed);

// The index text as the library's checks read it.
Result<Library> parse_index(std::string_view text);
// The compact index text.
std::string serialize(const Library& library);

Result<Library> read_index(const std::filesystem::path& data_dir);
Result<Library> read_index(state::AppState& state);
Result<Library> load(state::AppState& state);
Result<void> save(state::AppState& state, const Library& library);
Result<std::string> add(state::AppState& state, Library& library, std::string_view bytes,
                        std::string_view name, std::string_view source, std::string_view model);
Result<void> offline_account(state::AppState& state, std::string_view account_id);
// The skin's image as it reads and cleans now.
Result<std::string> clean_image(state::AppState& state, std::string_view id);
json::object view(state::AppState& state, const Library& library);

}  // namespace accounts::skin_library
