#pragma once
// Where an instance's game files live, and the guards every operation uses
// before it reads, replaces or deletes below a folder that others can change:
// no symbolic link is followed and no tree is walked without bounds.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/base/result.h"
#include "core/state/records.h"

namespace game::versions {

inline constexpr std::string_view kTreeHasSymlink =
    "目录包含符号链接，已停止删除，避免影响其他位置。";
inline constexpr std::string_view kTreeTooLarge =
    "目录过深或文件过多，已停止删除。请手动检查此目录。";
inline constexpr std::string_view kTreeHasSpecialFile = "目录包含特殊文件，已停止删除。";

// The folder holding versions, libraries and assets for the instance: the
// shared "cache" of the data directory for managed instances, the instance's
// own folder for imported ones. Nothing is checked or created.
std::filesystem::path content_root(const std::filesystem::path& data_dir,
                                   const state::Instance& instance);

// Joins an outside relative path under `root`, refusing a root that is a link
// and any link on the way. Components that do not exist yet are allowed.
Result<std::filesystem::path> plain_relative(const std::filesystem::path& root,
                                             std::string_view relative);

// The entry's own metadata; a symbolic link is refused.
Result<struct stat> ensure_plain_entry(const std::filesystem::path& path);

struct TreeLimits {
  std::size_t max_level = 128;
  std::size_t max_entries = 2'000'000;
  // An entry on another file system than the root (a mount point inside)
  // counts as a special file.
  bool one_file_system = false;
};

// Checks that a whole tree holds only folders and regular files, within the
// limits. Reads metadata and listings only.
Result<void> ensure_plain_tree(const std::filesystem::path& root, TreeLimits limits = {});

}  // namespace game::versions
