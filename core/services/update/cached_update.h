#pragma once
// A silent update's package waiting in the update folder ("package.bin")
// with its record ("ready.json") until the launcher quits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/feed.h"

namespace services::update {

inline constexpr std::uint64_t kMaxPackageBytes = 134'217'728;

inline constexpr std::string_view kRecordCorrupt = "本机更新信息已损坏，请重新检查更新。";
inline constexpr std::string_view kRecordNotApplicable =
    "本机更新缓存不适用于当前系统，请重新检查更新。";
inline constexpr std::string_view kPackageMissing = "更新包缓存缺失，请重新检查更新。";
inline constexpr std::string_view kPackageIncomplete = "更新包缓存不完整，请重新检查更新。";
inline constexpr std::string_view kPackageNotSaved = "更新包未能保存，请检查磁盘空间和目录权限。";
inline constexpr std::string_view kRecordNotSerialized = "更新信息无法保存";
inline constexpr std::string_view kRecordNotSaved = "更新信息未能保存，请检查目录权限。";

struct CachedUpdate {
  std::uint8_t schema = 1;
  std::string version;
  std::string url;
  std::string signature;
  std::string platform;
  std::string arch;
  std::uint64_t size = 0;

  // The record of a package of `size` bytes downloaded for `status`, on this system.
  static CachedUpdate from_update(const UpdateStatus& status, std::uint64_t size);
  // Same version, URL and signature, byte for byte.
  bool matches(const UpdateStatus& status) const;
  // The status the record stands for, checked as a fresh feed would be
  // against the running version `current`.
  Result<UpdateStatus> update(std::string_view current) const;
  bool operator==(const CachedUpdate&) const = default;
};

// Compact, keys in their fixed order.
std::string record_text(const CachedUpdate& record);
// Keys in any order, unknown ones ignored; nothing for text that is no record.
std::optional<CachedUpdate> parse_record(std::string_view text);

// The prepared package's record when a newer package is ready for use.
Result<std::optional<CachedUpdate>> load_cached(const std::filesystem::path& data_dir,
                                                std::string_view current);

// Stores a verified package and its record; gives the failure record that stays.
Result<std::optional<UpdateFailure>> store_prepared(const std::filesystem::path& data_dir,
                                                    const CachedUpdate& record,
                                                    std::string_view package);

// Removes the record, then the package.
Result<void> clear_prepared(const std::filesystem::path& data_dir);

}  // namespace services::update
