/*
 * Picks the folder that holds an instance's content and checks paths and trees by the metadata of
 * the entries themselves. Both the join and the tree walk rest on one lstat-based check, which
 * reports a link instead of following it. Failures come back as error results, and nothing on disk
 * is changed.
 */
#include "core/game/versions/content_roots.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/paths.h"

namespace fs = std::filesystem;

namespace game::versions {

fs::path content_root(const fs::path& data_dir, const state::Instance& instance) {
  if (instance.managed) return data_dir / "cache";
  return fs::path(instance.game_dir);
}

Result<struct stat> ensure_plain_entry(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return fail(base::last_os_error());
  if (S_ISLNK(metadata.st_mode)) return fail(std::string(kTreeHasSymlink));
  return metadata;
}

Result<fs::path> plain_relative(const fs::path& root, std::string_view relative) {
  // This must come before the canonical call below, which would resolve a linked root and hide
  // that it was a link.
  KS_TRY(ensure_plain_entry(root));
  KS_TRY_ASSIGN(fs::path joined, base::safe_relative(root, relative));
  std::error_code error;
  fs::path current = fs::canonical(root, error);
  if (error) return fail(base::fs_error_text(error));
  // The join above has already been checked; this walk repeats the link check
  // on what is there now, right before the caller uses the path.
  for (const auto& component : fs::path(std::string(relative))) {
    if (component.empty() || component == "." || component == "/") continue;
    current /= component;
    struct stat metadata {};
    // A component that cannot be examined is passed over, which lets a path to a new file through.
    if (::lstat(current.c_str(), &metadata) != 0) continue;
    KS_TRY(ensure_plain_entry(current));
  }
  return joined;
}

namespace {
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
}  // namespace

// Walks with an explicit stack rather than recursion, so depth uses heap memory and not the call
// stack. Each listing is closed before the next entry is taken, so one directory is open at a
// time.
Result<void> ensure_plain_tree(const fs::path& root, TreeLimits limits) {
  std::vector<std::pair<fs::path, std::size_t>> stack;
  stack.emplace_back(root, 0);
  std::size_t examined = 0;
  std::optional<dev_t> device;
  while (!stack.empty()) {
    auto [path, level] = std::move(stack.back());
    stack.pop_back();
    // The root is level 0, so max_level 128 admits entries 128 folders below it. The count is
    // tested before the entry is added, so exactly max_entries pass.
    if (level > limits.max_level || examined >= limits.max_entries)
      return fail(std::string(kTreeTooLarge));
    KS_TRY_ASSIGN(struct stat metadata, ensure_plain_entry(path));
    // The first entry popped is the root, which fixes the device the others are compared with.
    if (!device) device = metadata.st_dev;
    if (limits.one_file_system && metadata.st_dev != *device)
      return fail(std::string(kTreeHasSpecialFile));
    if (S_ISDIR(metadata.st_mode)) {
      std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
      if (!dir) return fail(base::last_os_error());
      while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
          if (errno != 0) return fail(base::last_os_error());
          break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        stack.emplace_back(path / name, level + 1);
      }
    } else if (!S_ISREG(metadata.st_mode)) {
      return fail(std::string(kTreeHasSpecialFile));
    }
    ++examined;
  }
  return {};
}

}  // namespace game::versions
