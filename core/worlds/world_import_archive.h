#pragma once
// Untrusted ZIPs. Every ZIP the core extracts is opened with `archive` and
// each entry accepted with `entry_name`: their checks are the system's rules
// for outside archives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

struct zip;

namespace worlds::world_import {

inline constexpr std::string_view kZipUnopenable = "无法读取所选 ZIP 文件";
inline constexpr std::string_view kZipBadSize = "ZIP 大小无效或超过 64 GB。";
inline constexpr std::string_view kNotZip = "不是有效的 ZIP 文件";
inline constexpr std::string_view kMultiDisk = "暂不支持分卷 ZIP，请先完整解压。";
inline constexpr std::string_view kZip64BadIndex = "ZIP64 索引无效";
inline constexpr std::string_view kZip64Missing = "ZIP64 索引缺失";
inline constexpr std::string_view kZip64OutOfRange = "ZIP64 索引越界";
inline constexpr std::string_view kTooManyEntries =
    "ZIP 文件数量或索引过大，最多导入 10 万个文件。";
inline constexpr std::string_view kReaderRefused = "无法读取 ZIP，请选择未加密的标准 ZIP 文件。";
inline constexpr std::string_view kUnsafePath = "ZIP 包含不安全的文件路径，已停止导入。";
inline constexpr std::string_view kIncompatibleName =
    "ZIP 包含不兼容的文件名，请先解压并重命名后导入。";
inline constexpr std::string_view kEncrypted = "请先解密 ZIP，再导入存档。";
inline constexpr std::string_view kLinkOrSpecial = "ZIP 包含链接或特殊文件，已停止导入。";

// An open ZIP, read through its file.
class Archive {
 public:
  explicit Archive(zip* handle) : handle_(handle) {}
  ~Archive();
  Archive(Archive&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Archive& operator=(Archive&&) = delete;
  Archive(const Archive&) = delete;
  zip* get() const { return handle_; }
  std::uint64_t entry_count() const;

 private:
  zip* handle_;
};

// One entry as its central directory describes it.
struct Entry {
  std::uint64_t index = 0;
  std::string name;  // as stored, not converted
  std::uint64_t size = 0;
  bool encrypted = false;
  bool unix_mode_known = false;
  std::uint32_t unix_mode = 0;
};

// Opens the ZIP after our own checks of its end records, so a crafted
// central directory is refused before the archive reader indexes it.
Result<Archive> archive(const std::filesystem::path& path);

// The entry at `index`; nothing when the reader cannot describe it.
std::optional<Entry> read_entry(const Archive& zip_file, std::uint64_t index);

// The stored name when the entry may be extracted.
Result<std::string> entry_name(const Entry& entry);

}  // namespace worlds::world_import
