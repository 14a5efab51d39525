#pragma once
// The last update failure, kept in "last-error.json" across restarts so the
// pages can show it after the launcher started again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace services::update {

inline constexpr std::size_t kMaxFailureChars = 2'048;
inline constexpr std::string_view kFailureCorrupt = "更新错误记录已损坏，请重新检查更新。";
inline constexpr std::string_view kFailureNotSerialized = "更新错误记录无法保存";
inline constexpr std::string_view kFailureNotSaved = "更新错误记录未能保存，请检查目录权限。";

// What an update failure was doing.
inline constexpr std::string_view kCheck = "check";
inline constexpr std::string_view kPrepare = "prepare";
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kRestart = "restart";

struct UpdateFailure {
  std::optional<std::string> version;
  bool silent_update = false;
  std::string error;
  std::uint64_t failed_at = 0;
  std::string operation;
  bool operator==(const UpdateFailure&) const = default;
};

// The record as stored: compact, keys in their fixed order.
std::string failure_text(const UpdateFailure& failure);
// Nothing for text that is no record.
std::optional<UpdateFailure> parse_failure(std::string_view text);

// The stored record; nothing when neither the folder nor the file exists.
Result<std::optional<UpdateFailure>> read_failure(const std::filesystem::path& data_dir);

// Stores a new record, its error cut to 2,048 characters, stamped now.
Result<void> write_failure(const std::filesystem::path& data_dir,
                           const std::optional<std::string>& version, bool silent_update,
                           std::string_view operation, std::string_view error);

// After `version` was prepared: an install failure of that same version stays
// (and is given back); any other record is removed.
Result<std::optional<UpdateFailure>> clear_failure_after_prepare(
    const std::filesystem::path& data_dir, std::string_view version);

}  // namespace services::update
