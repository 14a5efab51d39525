#pragma once
// File safety shared by the whole core: atomic replacement of files, and
// confinement of outside relative paths under their root.

#include <filesystem>
#include <string_view>

#include "core/base/result.h"

namespace base {

inline constexpr std::string_view kNoParentFolder = "文件路径没有父目录";
inline constexpr std::string_view kOnlyRelativePaths = "只允许工作目录内的相对路径。";
inline constexpr std::string_view kPathEscapes = "路径不能跳出工作目录。";
inline constexpr std::string_view kNoSymlinks = "自动化不允许跟随符号链接。";

// Replaces `target` by a private temporary file beside it, flushed to disk and
// renamed over it: readers see the old or the new content, never a mix, and
// a failed write leaves no temporary file. The target ends with mode 0600.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The temporary file's form where a program has its own: a name of `prefix`
// followed by random decimal digits, folders made with `folder_mode`, and the
// temporary name removed on every way out, success included.
struct TemporaryForm {
  std::string_view prefix;
  unsigned folder_mode = 0700;
};
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                          const TemporaryForm& form);

// atomic_write's form for what an open file holds, read from its start; the
// target ends with `file_mode`.
Result<void> atomic_copy(int source, const std::filesystem::path& target, unsigned file_mode);

// Resolves an outside relative path under `root`, refusing anything that could
// leave it, including through a symbolic link. Returns the absolute path.
Result<std::filesystem::path> safe_relative(const std::filesystem::path& root,
                                            std::string_view relative);

// Whether `inner` is `outer` or lies below it, compared component by
// component (a trailing separator of `outer` aside); both as the caller made
// them, canonical where that matters.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The system's error text for a filesystem error code.
std::string fs_error_text(const std::error_code& error);

}  // namespace base
