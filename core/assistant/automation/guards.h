#pragma once
// The checks that stand between the assistant and the player's files: which
// code may run, the working root its files live under, which paths are never
// touched, and which outside folders a read-only run may be granted.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/process/shell_quote.h"

namespace assistant::automation {

// A text in single quotes that a POSIX shell reads back unchanged.
using process::shell_quote;

inline constexpr std::string_view kCodeRefused =
    "请选择 Python / JavaScript / Shell，代码限制 64 KB。";
inline constexpr std::string_view kDataDirUnusable = "应用数据目录不可访问";
inline constexpr std::string_view kNestedTooDeep = "应用目录嵌套过深，无法验证代码写入边界";
inline constexpr std::string_view kCannotScanPrefix = "无法检查应用目录：";
inline constexpr std::string_view kHardLinkPrefix =
    "应用目录包含硬链接，无法保证目录外文件不被覆盖。请先将其复制为普通文件：";
inline constexpr std::string_view kTooManyReadFolders = "每次最多授权 8 个外部只读目录。";
inline constexpr std::string_view kReadFolderNotAbsolute =
    "外部只读目录须使用完整路径，且不能是凭据或内部缓存目录。";
inline constexpr std::string_view kReadFolderTooBroad =
    "请选择具体的来源文件夹，不要授权整个磁盘、用户目录或凭据目录。";

// The most code one run takes, and the most outside folders it may read.
inline constexpr std::size_t kMaxCodeBytes = 65536;
inline constexpr std::size_t kMaxReadFolders = 8;
// Folder levels below the working root the hard-link scan descends.
inline constexpr int kMaxScanDepth = 64;

// "无法读取目录「{path}」，请检查路径与系统权限。"
std::string unreadable_folder(std::string_view path);

// Accepts "python", "javascript" or "shell" with non-blank code of at most
// kMaxCodeBytes bytes.
Result<void> code_guard(std::string_view runtime, std::string_view code);

// The canonical form of the data directory: every link resolved. A root
// whose path holds a control character is refused, since no profile or
// script language could carry it safely.
Result<std::filesystem::path> workspace(const std::filesystem::path& folder);

// Whether the assistant must leave `path` alone: version control, package
// caches, credentials, environment files and the launcher's own backups.
bool private_path(std::string_view path);

// The one rule of what neither a run nor the assistant's own reading sees:
// a name private_path refuses, or the macOS secret store's "Keychains",
// compared without regard to case, since a file system that ignores case
// reaches ".ssh" through ".SSH" and a key through "UPPER.PEM". A folder so
// named is hidden whole, a file so named has its content hidden.
bool hidden_name(std::string_view name);
// Whether any "/"-separated component of `path` is hidden_name.
bool hidden_path(std::string_view path);

// Fails when a regular file below `folder` has a second hard link, so that a
// write confined to the folder cannot change a file outside it. Links and
// other special entries are skipped. Callers pass depth 0.
Result<void> reject_existing_hardlinks(const std::filesystem::path& folder, int depth);

// The canonical folders of the outside paths a read-only run may read, in
// input order and each once. A folder that holds the system's secret store,
// or `data_dir` (whose secrets the run's own rules hide), is as broad as the
// home folder, and so is one inside the store.
Result<std::vector<std::filesystem::path>> external_read_paths(
    const std::vector<std::string>& paths, const std::filesystem::path& data_dir = {});

// Whether `text` holds an ASCII control character.
bool has_control_character(std::string_view text);

}  // namespace assistant::automation
